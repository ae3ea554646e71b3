// What a run start holds while it prepares the run and hands to the run once
// it is queued or spawned: each part releases itself when dropped.
#pragma once

#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/commands/runs/start_run.hpp>
#include <hadrel_lib/commands/runs/task_key_guard.hpp>
#include <hadrel_orchestration/run_manager/run_control.hpp>

#include <optional>
#include <string>

namespace hadrel::app::runs::start_detail {

// One more active user of the session, released once.
class SessionGuard {
 public:
  explicit SessionGuard(core::SessionGuardKey key) : key_(std::move(key)) {}
  SessionGuard(SessionGuard&& other) noexcept : key_(std::exchange(other.key_, std::nullopt)) {}
  SessionGuard& operator=(SessionGuard&&) = delete;
  ~SessionGuard() {
    if (key_) core::release_session_guard(*key_);
  }

 private:
  std::optional<core::SessionGuardKey> key_;
};

// The run's entry in the run control registry; a start that fails removes it.
class RunControlGuard {
 public:
  RunControlGuard(std::string run_id, std::optional<orchestration::RunControlMarkerRef> marker)
      : run_id_(std::move(run_id)), marker_(std::move(marker)) {}
  RunControlGuard(RunControlGuard&& other) noexcept
      : run_id_(std::move(other.run_id_)), marker_(std::exchange(other.marker_, std::nullopt)) {}
  RunControlGuard& operator=(RunControlGuard&&) = delete;
  ~RunControlGuard() {
    if (marker_) orchestration::unregister_run_control_if(run_id_, *marker_);
  }
  const std::optional<orchestration::RunControlMarkerRef>& marker() const noexcept { return marker_; }
  // The run removes its entry itself from here on.
  void hand_over() noexcept { marker_.reset(); }

 private:
  std::string run_id_;
  std::optional<orchestration::RunControlMarkerRef> marker_;
};

struct HeldStart {
  orchestration::SubmissionPermit permit;
  std::optional<SessionGuard> session;
  std::optional<TaskKeyRegistration> task_key;
  std::optional<RunControlGuard> control;
  util::CancellationToken cancel;
};

// What the hand-over needs besides the request.
struct HandOverInputs {
  std::string input_text;
  agent_run::TelemetryLabels labels;
  ResolvedRunModel model;
  bool thinking = false;
  orchestration::ProfileResolution profile;
  std::string workspace_dir;
  std::optional<std::string> input_message_id;
  bool row_exists = false;
};

void emit_event(const StartRunRequest& request, agent_runtime::RunEvent event);
void record_start_failure(const StartRunRequest& request, bool row_exists, std::string_view code,
                          std::string_view message);
StartRunOutcome start_failed(std::string text);

// The last stretch of a start: reply target, run parameters, the session's
// superseded runs, and the lane or a task of its own.
boost::asio::awaitable<StartRunOutcome> hand_over_run(StartRunRequest request, HandOverInputs inputs, HeldStart held);

}  // namespace hadrel::app::runs::start_detail
