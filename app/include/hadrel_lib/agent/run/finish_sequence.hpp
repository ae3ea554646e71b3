// What follows a successful `finish` call once its result is recorded: the
// stage watchdog over the finishing steps, the finish delivery step, the
// "confirming" phase, and the finish-requested flag when `finish` was the
// completion's only call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include <hadrel_lib/agent/run/run_task_state.hpp>
#include <hadrel_lib/agent/run/tool_dispatch_pipeline.hpp>

namespace hadrel::app::agent_run {

inline constexpr std::string_view kFinishFinalizeStage = "finish_finalize";
inline constexpr std::string_view kStageWatchdogThreadName = "tolvane-stage-watchdog";

// Watches a long stage from a thread of its own ("tolvane-stage-watchdog"):
// after each slice that ends before the stage completes, `warn` gets the
// seconds elapsed (by default a warning line under "tolvane::agent").
// Completes when destroyed. complete() is safe from any thread.
class StageWatchdog {
 public:
  using Warn = std::function<void(std::uint64_t elapsed_seconds)>;
  StageWatchdog(std::string run_id, std::string stage, std::chrono::milliseconds slice = std::chrono::seconds(60),
                Warn warn = nullptr);
  ~StageWatchdog();
  StageWatchdog(const StageWatchdog&) = delete;
  StageWatchdog& operator=(const StageWatchdog&) = delete;

  void complete();

 private:
  void watch(std::chrono::milliseconds slice);

  std::string run_id_;
  std::string stage_;
  Warn warn_;
  std::mutex mutex_;
  std::condition_variable done_signal_;
  bool done_ = false;
  std::thread thread_;
};

// The "finish ack" line, written before the finish call is recorded.
void log_finish_ack(const RegularTaskState& state);

// The finishing steps after the recorded finish call; an outcome ends the dispatch.
boost::asio::awaitable<std::optional<DispatchOutcome>> finish_after_recording(RegularTaskState& state,
                                                                             bool only_call);

}  // namespace hadrel::app::agent_run
