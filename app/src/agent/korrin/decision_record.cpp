#include <hadrel_lib/agent/korrin/decision_record.hpp>

#include <cmath>
#include <mutex>
#include <unordered_map>

namespace hadrel::app::agent_korrin {

std::string_view tier_route_name(TierRoute route) noexcept {
  switch (route) {
    case TierRoute::Keep: return "Keep";
    case TierRoute::FastNow: return "FastNow";
    case TierRoute::PlanFirst: return "PlanFirst";
    case TierRoute::StrongNow: return "StrongNow";
  }
  return "Keep";
}

bool DecisionHead::valid() const noexcept { return probability && std::isfinite(*probability); }

struct KorrinDecisionStore::State {
  mutable std::mutex mutex;
  std::unordered_map<std::string, DecisionRecord> records;  // guarded by mutex
};

KorrinDecisionStore& KorrinDecisionStore::instance() {
  static KorrinDecisionStore store;
  return store;
}

KorrinDecisionStore::State& KorrinDecisionStore::state() const {
  static State state;
  return state;
}

void KorrinDecisionStore::put(const std::string& key, DecisionRecord record) {
  if (key.empty()) return;
  std::lock_guard guard(state().mutex);
  state().records.insert_or_assign(key, std::move(record));
}

std::optional<DecisionRecord> KorrinDecisionStore::lookup(const std::string& key) const {
  std::lock_guard guard(state().mutex);
  auto found = state().records.find(key);
  if (found == state().records.end()) return std::nullopt;
  return found->second;
}

bool KorrinDecisionStore::contains(const std::string& key) const {
  std::lock_guard guard(state().mutex);
  return state().records.contains(key);
}

bool KorrinDecisionStore::update(const std::string& key, const std::function<void(DecisionRecord&)>& update) {
  std::lock_guard guard(state().mutex);
  auto found = state().records.find(key);
  if (found == state().records.end()) return false;
  update(found->second);
  return true;
}

void KorrinDecisionStore::erase(const std::string& key) {
  std::lock_guard guard(state().mutex);
  state().records.erase(key);
}

std::optional<DecisionRecord> read_run_decision(const std::string& key) {
  return KorrinDecisionStore::instance().lookup(key);
}

}  // namespace hadrel::app::agent_korrin
