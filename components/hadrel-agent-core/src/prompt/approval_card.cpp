#include <hadrel_agent_core/prompt/approval_card.hpp>

namespace hadrel::agent_core {
namespace approval_card_detail {

class NoApprovalCards final : public ApprovalCardBuilder {
 public:
  std::optional<ApprovalCard> build(const ApprovalCardInput&) const override { return std::nullopt; }
};

}  // namespace approval_card_detail

std::shared_ptr<const ApprovalCardBuilder> unavailable_approval_card_builder() {
  static const auto instance = std::make_shared<const approval_card_detail::NoApprovalCards>();
  return instance;
}

void attach_intent(nlohmann::json& payload, const ApprovalCard& card) {
  if (!payload.is_object()) payload = nlohmann::json::object();
  payload["intent"] = {{"title", card.title},
                       {"body", card.body},
                       {"impact", card.impact},
                       {"riskWhy", card.risk_why ? nlohmann::json(*card.risk_why) : nlohmann::json(nullptr)}};
}

}  // namespace hadrel::agent_core
