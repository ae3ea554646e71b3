// The shared cells of one run: small slots that the run's main sequence,
// loop setup, the turn loop and terminal handling read and write, each
// behind its own lock that is never held across a suspension.
// Safe for concurrent use.
#pragma once

#include <hadrel_lib/agent/delivery/run_delivery_state.hpp>
#include <hadrel_lib/agent/setup/agent_composition.hpp>
#include <hadrel_repos/run_event_payloads.hpp>
#include <hadrel_tools_core/types/delivery_candidates.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hadrel::app::agent_loop {
class RunLifecycle;
}

namespace hadrel::app::agent_setup {

struct PluginRuntimeSnapshot;
struct PluginCatalogueSnapshot;
class RunSkillSet;


// What the turn loop gathers in one pass and the last-run handoff keeps.
struct RunCollections {
  std::vector<std::string> skills_loaded;
  std::vector<std::string> observed_write_paths;
  std::vector<std::string> successful_commands;
};

// The follow-up an idle loop exit leaves: mode 0 is a resume text still to be
// stored; 1 (steering) and 2 (follow-up) say queued input is already in the session.
struct IdleFollowUp {
  std::optional<std::string> text;
  std::uint8_t mode = 0;
};

// What the end of the run reports beside its outcome, filled by the turn loop.
struct RunEndState {
  std::optional<std::string> stop_predicate;
  std::optional<std::string> stop_verdict;  // "optional_finish", "continue_pending_work", ...
  bool pending_mark = false;
  std::optional<repos::DeliverySummary> delivery;
  bool delivery_confirms = false;
  std::optional<repos::QuotaRecovery> quota_recovery;
  std::optional<repos::QuotaFailure> quota_failure;
  std::optional<bool> unattended;
};

// What a light (quick-answer) pass leaves to the next pass of loop setup.
struct QuickAnswerCarry {
  bool attempted = false;  // set once a run took the light path; it never takes it again
  std::uint32_t extra_classifier_calls = 0;
  std::uint64_t tool_calls = 0;
  std::uint64_t failed_tool_calls = 0;
  bool last_call_failed = false;
  std::vector<std::string> providers_used;
  std::optional<std::string> last_stop_word;
};

template <class T>
class LockedCell {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct RunSharedCells {
  LockedCell<std::shared_ptr<agent_loop::RunLifecycle>> lifecycle;
  LockedCell<std::optional<IdleFollowUp>> idle_follow_up;
  LockedCell<std::uint8_t> continuations;  // unflagged continuations, saturating at 255
  LockedCell<std::optional<std::string>> memory_binding;
  LockedCell<std::optional<std::string>> current_workspace;
  LockedCell<RunCollections> collections;
  LockedCell<bool> office_skill_ready;
  LockedCell<RunEndState> end_state;
  LockedCell<QuickAnswerCarry> quick_answer;
  // The run's delivery candidates, purposes and baseline; kept across loop passes.
  const std::shared_ptr<tools_core::DeliveryCandidateRegistry> delivery =
      std::make_shared<tools_core::DeliveryCandidateRegistry>();
  // The run's delivered paths and pending artifacts; kept across loop passes.
  const std::shared_ptr<agent_delivery::RunDeliveryState> delivery_state =
      std::make_shared<agent_delivery::RunDeliveryState>();
  // The first plugin snapshots and skill set of the run; later passes reuse them.
  LockedCell<std::shared_ptr<PluginRuntimeSnapshot>> plugin_runtime;
  LockedCell<std::shared_ptr<PluginCatalogueSnapshot>> plugin_catalogue;
  LockedCell<std::shared_ptr<RunSkillSet>> skill_set;
  // The run's agent composition, loaded once by the first loop pass.
  AgentCompositionCell agent_composition;
};

}  // namespace hadrel::app::agent_setup
