// The approval card of a permission request: the plain-language intent
// summary (title, body, impact tags, risk reason) that the desktop shell shows
// and the permission explanation quotes. Built by the intent summariser of
// the request assembly; until that is available in this build the summariser
// answers none and a request goes out with its own description only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::agent_core {

struct ApprovalCard {
  std::string title;
  std::string body;
  std::vector<std::string> impact;
  std::optional<std::string> risk_why;
};

struct ApprovalCardInput {
  std::string tool_name;
  std::string description;
  std::optional<std::string> command;
  std::optional<std::string> path;
  std::optional<std::string> cwd;
  std::optional<std::string> label;
  std::uint8_t risk_tier = 0;
};

class ApprovalCardBuilder {
 public:
  virtual ~ApprovalCardBuilder() = default;
  virtual std::optional<ApprovalCard> build(const ApprovalCardInput& input) const = 0;
};

// A builder that has no card for any request.
std::shared_ptr<const ApprovalCardBuilder> unavailable_approval_card_builder();

// Sets "intent" on the payload ({"title","body","impact","riskWhy"}); a
// payload that is not an object is replaced by an empty one first.
void attach_intent(nlohmann::json& payload, const ApprovalCard& card);

}  // namespace hadrel::agent_core
