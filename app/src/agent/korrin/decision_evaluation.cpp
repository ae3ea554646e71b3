#include <hadrel_lib/agent/korrin/decision_evaluation.hpp>

#include <hadrel_lib/agent/korrin/decision_questions.hpp>

#include <algorithm>
#include <cmath>

namespace hadrel::app::agent_korrin {
namespace decision_evaluation_detail {

DecisionHead judge(const KorrinQuestion& q, const KorrinAnswer* answer, const TierPair& tiers) {
  DecisionHead head;
  head.kind = q.name;
  if (!answer || !answer->choice) {
    head.reason = "missing_or_invalid_head";
    return head;
  }
  const bool tier = q.name == kModelQuestion;
  std::string chosen = *answer->choice;
  head.probability = answer->probability;
  if (tier) head.probabilities = collect_choice_probabilities(answer->probabilities, tiers.strong, tiers.regular);
  else head.probabilities = collect_choice_probabilities(answer->probabilities, kStrongChoice, kRegularChoice);
  if (chosen == kNoneChoice) {
    head.choice = chosen;
    head.reason = "abstain";
    return head;
  }
  double threshold = kCapabilityThreshold;
  if (tier) {
    if (chosen == kStrongChoice) {
      threshold = kStrongThreshold;
      chosen = tiers.strong;
    } else if (chosen == kRegularChoice) {
      threshold = kRegularThreshold;
      chosen = tiers.regular;
    }
  }
  head.choice = chosen;
  const auto p = answer->probability;
  if (!p || !std::isfinite(*p) || *p < 0.0 || *p > 1.0) {
    head.reason = "invalid_probability";
    return head;
  }
  bool offered = false;
  for (const auto& c : q.choices) {
    std::string id = c.id;
    if (tier && id == kStrongChoice) id = tiers.strong;
    if (tier && id == kRegularChoice) id = tiers.regular;
    if (id == chosen) offered = true;
  }
  if (!offered) {
    head.reason = "unknown_choice";
    return head;
  }
  head.reason = *p >= threshold ? "suggested" : "low_probability";
  return head;
}

}  // namespace decision_evaluation_detail

using namespace decision_evaluation_detail;

std::map<std::string, double> collect_choice_probabilities(const std::vector<std::pair<std::string, double>>& pairs,
                                                           std::string_view first, std::string_view second) {
  std::vector<std::pair<std::string, double>> named;
  named.reserve(pairs.size());
  for (const auto& [name, p] : pairs) {
    if (name == kStrongChoice) named.emplace_back(std::string(first), p);
    else if (name == kRegularChoice) named.emplace_back(std::string(second), p);
    else named.emplace_back(name, p);
  }
  std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<std::string, double> out;
  for (auto& [name, p] : named) out.insert_or_assign(std::move(name), p);
  return out;
}

void evaluate_decision(DecisionRecord& record, const std::vector<KorrinQuestion>& questions, CallEnd end,
                       const KorrinSelection* answers) {
  const TierPair tiers{record.strong_model, record.regular_model, false};
  record.route = TierRoute::Keep;
  for (const auto& q : questions) {
    DecisionHead head;
    if (end == CallEnd::timed_out || end == CallEnd::failed) {
      head.kind = q.name;
      head.reason = end == CallEnd::timed_out ? "decision_timeout" : "decision_error";
      record.heads.push_back(std::move(head));
      continue;
    }
    const KorrinAnswer* answer = nullptr;
    if (answers) {
      auto found = answers->answers.find(q.name);
      if (found != answers->answers.end()) answer = &found->second;
    }
    head = judge(q, answer, tiers);
    if (head.reason == "suggested" && head.choice) {
      if (q.name == kModelQuestion) {
        if (tiers.strong != tiers.regular) {
          record.route = *head.choice == tiers.regular ? TierRoute::FastNow : TierRoute::StrongNow;
        }
      } else {
        record.suggestions.push_back(korrin_suggestion_text(q.name, *head.choice));
        if (q.name == kToolQuestion) record.suggested_tool = head.choice;
      }
    }
    record.heads.push_back(std::move(head));
  }
}

}  // namespace hadrel::app::agent_korrin
