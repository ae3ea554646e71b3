// The decisions still being made: one process-wide map from decision key (the
// run id) to the slot its background task writes once. Taking a finished slot
// moves its record into the decision store; a pending one stays. Every
// operation holds the registry lock only for its lookup, insertion or removal.
// Safe for concurrent use.
#pragma once

#include <hadrel_lib/agent/korrin/decision_record.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace hadrel::app::agent_korrin {

// Written once by the decision task: complete with a record, or closed without one.
class DecisionSlot {
 public:
  enum class State { pending, complete, closed };
  void complete(DecisionRecord record);
  void close();  // no effect once complete
  State state() const;
  // The record of a complete slot, moved out; none otherwise.
  std::optional<DecisionRecord> take_record();

 private:
  mutable std::mutex mutex_;
  State state_ = State::pending;           // guarded by mutex_
  std::optional<DecisionRecord> record_;  // guarded by mutex_
};

// Closes its slot when the task ends without completing it (cancelled or failed).
class DecisionSlotGuard {
 public:
  explicit DecisionSlotGuard(std::shared_ptr<DecisionSlot> slot) : slot_(std::move(slot)) {}
  ~DecisionSlotGuard() {
    if (slot_) slot_->close();
  }
  DecisionSlotGuard(const DecisionSlotGuard&) = delete;
  DecisionSlotGuard& operator=(const DecisionSlotGuard&) = delete;

 private:
  std::shared_ptr<DecisionSlot> slot_;
};

std::shared_ptr<DecisionSlot> new_decision_slot();
// Inserts when the key is absent (true); a present key keeps its slot (false).
bool decision_register(const std::string& key, std::shared_ptr<DecisionSlot> slot);
bool decision_pending(const std::string& key);
// Moves a finished slot's record (an empty record for a closed slot) into the
// decision store; a pending slot goes back; an absent key does nothing.
// True when this call stored a record.
bool decision_take(const std::string& key);
// Drops an ended run's slot and stored decision; a task still running writes
// only its own slot, which nothing reads any more.
void forget_run_decision(const std::string& key);

}  // namespace hadrel::app::agent_korrin
