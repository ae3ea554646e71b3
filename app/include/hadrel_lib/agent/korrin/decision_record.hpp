// A run's Korrin decision: the record the background selection writes (tier
// route, the tier pair, one outcome per question asked, suggestion texts, the
// reply's receipt) and the process-wide store of finished records by decision
// key (the run id). The model phases read the store and set the applied flag;
// loop setup and sampling put records into it. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::app::agent_korrin {

// The tier outcome; the selection itself sets Keep, FastNow or StrongNow.
enum class TierRoute : std::uint8_t { Keep, FastNow, PlanFirst, StrongNow };

// "Keep", "FastNow", "PlanFirst", "StrongNow".
std::string_view tier_route_name(TierRoute route) noexcept;

// The outcome of one question, in the order the questions were asked.
struct DecisionHead {
  std::string kind;                   // the question name: "model", "tool", "skill" or "batch"
  std::optional<std::string> choice;  // the chosen identifier (a model id for the tier question)
  std::optional<double> probability;  // as the service answered it
  std::string reason;                 // the outcome code, e.g. "suggested" or "low_probability"
  // The answer's probabilities by choice, r0/r1 replaced by the model ids they stand for.
  std::map<std::string, double> probabilities;
  // A probability was read and is finite.
  bool valid() const noexcept;
  bool operator==(const DecisionHead&) const = default;
};

struct DecisionRecord {
  TierRoute route = TierRoute::Keep;
  std::string strong_model;   // the run's own model (high-reasoning tier)
  std::string regular_model;  // the alternative (regular tier)
  std::vector<DecisionHead> heads;
  std::vector<std::string> suggestions;   // texts of suggested tools and skills, in question order
  std::optional<std::string> suggested_tool;  // the tool named by the suggested `tool` answer
  std::string task;
  std::uint64_t latency_ms = 0;
  std::string model;  // the model that answered
  bool usage_known = false;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  bool shadow = false;   // selection in shadow mode: nothing of it is applied
  bool applied = false;  // the model phases applied the tier route
  // Notices the selection produced: its suggestion texts.
  std::uint32_t notices() const noexcept { return static_cast<std::uint32_t>(suggestions.size()); }
  bool operator==(const DecisionRecord&) const = default;
};

// The process-wide store of finished decisions by decision key. Putting under a
// key that is present replaces the record; an empty key is ignored.
class KorrinDecisionStore {
 public:
  static KorrinDecisionStore& instance();
  void put(const std::string& key, DecisionRecord record);
  std::optional<DecisionRecord> lookup(const std::string& key) const;
  bool contains(const std::string& key) const;
  // Runs `update` on the stored record under the store's lock; false when there is none.
  bool update(const std::string& key, const std::function<void(DecisionRecord&)>& update);
  void erase(const std::string& key);

 private:
  KorrinDecisionStore() = default;
  struct State;
  State& state() const;
};

// A copy of the run's stored decision, or none.
std::optional<DecisionRecord> read_run_decision(const std::string& key);

}  // namespace hadrel::app::agent_korrin
