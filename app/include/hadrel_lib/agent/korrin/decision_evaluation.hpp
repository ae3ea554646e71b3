// The judgement of a Korrin reply: one outcome per question asked (with the
// thresholds of each question), the tier route and the suggestion texts of
// the suggested answers, and the probability map of an answer with the tier
// options named by their models. Pure functions; safe for concurrent use.
#pragma once

#include <hadrel_lib/agent/korrin/decision_candidates.hpp>
#include <hadrel_lib/agent/korrin/decision_record.hpp>
#include <hadrel_lib/agent/korrin/korrin_wire.hpp>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hadrel::app::agent_korrin {

inline constexpr double kStrongThreshold = 0.65;
inline constexpr double kRegularThreshold = 0.85;
inline constexpr double kCapabilityThreshold = 0.55;

// How the call ended, as the evaluation sees it.
enum class CallEnd { answered, failed, timed_out };

// Names stay; "r0" becomes `first`, "r1" `second`; sorted by name, the last of equal names wins.
std::map<std::string, double> collect_choice_probabilities(const std::vector<std::pair<std::string, double>>& pairs,
                                                           std::string_view first, std::string_view second);

// Fills the record's heads, tier route and suggestions from the reply (`answers`
// none unless `end` is answered).
void evaluate_decision(DecisionRecord& record, const std::vector<KorrinQuestion>& questions, CallEnd end,
                       const KorrinSelection* answers);

}  // namespace hadrel::app::agent_korrin
