// What a run's Korrin decision is asked about: the task text (the newest
// user-authored message), the tier pair of strong and regular model, the
// candidate tools, and which capabilities may be suggested at all. Pure
// functions; safe for concurrent use.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_llm/llm_types.hpp>

namespace hadrel::repos {
struct MessageRecord;
}
namespace hadrel::device {
struct ModelProfiles;
}

namespace hadrel::app::agent_korrin {

inline constexpr std::size_t kMaxCandidateTools = 24;

// The capabilities every run knows, in this order.
const std::vector<std::string_view>& core_capabilities();

// Pinned names present in the run's tools, then the ranked ones, at most 24 distinct names.
std::vector<std::string> select_decision_candidates(std::string_view query, const std::vector<llm::LlmToolDef>& tools);

// The trimmed text of the newest user-authored message with visible text (messages oldest first).
std::optional<std::string> latest_task_text(const std::vector<repos::MessageRecord>& messages);

struct TierPair {
  std::string strong;
  std::string regular;
  bool explicit_match = false;  // the pair came from a configured same-tier model
  bool operator==(const TierPair&) const = default;
};

struct TierInputs {
  std::string run_model;
  std::optional<std::string> same_tier_model;
  std::optional<std::string> alternative_model;
  bool plan_mode = false;
  const device::ModelProfiles* profiles = nullptr;  // none: no profile pick
  std::vector<std::string> velmora_model_ids;
};
TierPair resolve_tier_models(const TierInputs& in);

// "task" and "update_todos" never; "update_plan" not in the "plan" profile;
// "present_plan" only there.
bool core_capability_allowed(std::string_view profile, std::string_view name);
// Not a core capability and not a "mcp__" name.
bool is_extension_capability(std::string_view name);
// The first candidate that is an allowed core capability, or an extension capability the run has.
std::optional<std::string> first_usable_capability(const std::vector<std::string>& candidates, std::string_view profile,
                                                   const std::set<std::string>& run_tools);

}  // namespace hadrel::app::agent_korrin
