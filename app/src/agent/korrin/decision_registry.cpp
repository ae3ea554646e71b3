#include <hadrel_lib/agent/korrin/decision_registry.hpp>

#include <unordered_map>

namespace hadrel::app::agent_korrin {
namespace decision_registry_detail {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<DecisionSlot>> slots;  // guarded by mutex
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace decision_registry_detail

using namespace decision_registry_detail;

void DecisionSlot::complete(DecisionRecord record) {
  std::lock_guard guard(mutex_);
  if (state_ != State::pending) return;
  record_ = std::move(record);
  state_ = State::complete;
}

void DecisionSlot::close() {
  std::lock_guard guard(mutex_);
  if (state_ == State::pending) state_ = State::closed;
}

DecisionSlot::State DecisionSlot::state() const {
  std::lock_guard guard(mutex_);
  return state_;
}

std::optional<DecisionRecord> DecisionSlot::take_record() {
  std::lock_guard guard(mutex_);
  if (state_ != State::complete || !record_) return std::nullopt;
  auto out = std::move(record_);
  record_.reset();
  return out;
}

std::shared_ptr<DecisionSlot> new_decision_slot() { return std::make_shared<DecisionSlot>(); }

bool decision_register(const std::string& key, std::shared_ptr<DecisionSlot> slot) {
  std::lock_guard guard(registry().mutex);
  return registry().slots.try_emplace(key, std::move(slot)).second;
}

bool decision_pending(const std::string& key) {
  std::lock_guard guard(registry().mutex);
  return registry().slots.contains(key);
}

bool decision_take(const std::string& key) {
  std::shared_ptr<DecisionSlot> slot;
  {
    std::lock_guard guard(registry().mutex);
    auto found = registry().slots.find(key);
    if (found == registry().slots.end()) return false;
    if (found->second->state() == DecisionSlot::State::pending) return false;
    slot = std::move(found->second);
    registry().slots.erase(found);
  }
  // The slot has left the registry: its state cannot change any more.
  auto record = slot->take_record();
  KorrinDecisionStore::instance().put(key, record ? std::move(*record) : DecisionRecord{});
  return true;
}

void forget_run_decision(const std::string& key) {
  {
    std::lock_guard guard(registry().mutex);
    registry().slots.erase(key);
  }
  KorrinDecisionStore::instance().erase(key);
}

}  // namespace hadrel::app::agent_korrin
