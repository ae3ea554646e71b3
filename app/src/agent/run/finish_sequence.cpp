#include <hadrel_lib/agent/run/finish_sequence.hpp>

#include <pthread.h>

#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_lib/agent/delivery/delivery_candidates.hpp>
#include <hadrel_lib/agent/delivery/run_delivery_state.hpp>
#include <hadrel_util/log.hpp>

namespace hadrel::app::agent_run {
namespace finish_sequence_detail {

constexpr std::string_view kAgentTarget = "tolvane::agent";

boost::asio::awaitable<std::expected<std::size_t, std::string>> run_finish_delivery(const RegularTaskState& state) {
  // Without a delivery registry there are no candidates to register or texts to harvest.
  if (!state.ports.finish_delivery) co_return std::size_t{0};
  auto delivering = state.ports.finish_delivery();
  co_return co_await std::move(delivering);
}

}  // namespace finish_sequence_detail

StageWatchdog::StageWatchdog(std::string run_id, std::string stage, std::chrono::milliseconds slice, Warn warn)
    : run_id_(std::move(run_id)), stage_(std::move(stage)), warn_(std::move(warn)) {
  if (!warn_) {
    warn_ = [run_id = run_id_, stage = stage_](std::uint64_t elapsed) {
      util::logger(finish_sequence_detail::kAgentTarget)
          ->warn("stage watchdog run_id={} stage={} elapsed={}s 仍未结束；请排查最终快照固化或文件系统阻塞", run_id, stage,
                 elapsed);
    };
  }
  thread_ = std::thread([this, slice] { watch(slice); });
  // Linux keeps 15 bytes of a thread name: the watchdog shows as "tolvane-stage-w".
  const std::string name = std::string(kStageWatchdogThreadName).substr(0, 15);
  pthread_setname_np(thread_.native_handle(), name.c_str());
}

StageWatchdog::~StageWatchdog() {
  complete();
  if (thread_.joinable()) thread_.join();
}

void StageWatchdog::complete() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  done_signal_.notify_all();
}

void StageWatchdog::watch(std::chrono::milliseconds slice) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  while (!done_signal_.wait_for(lock, slice, [this] { return done_; })) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    lock.unlock();
    warn_(static_cast<std::uint64_t>(elapsed.count()));
    lock.lock();
  }
}

void log_finish_ack(const RegularTaskState& state) {
  const bool produced = state.delivery && state.delivery->produced_files.load();
  util::logger(finish_sequence_detail::kAgentTarget)
      ->info("finish ack run_id={} produced_files={} office={} harvest_texts={}", state.run.run_id, produced,
             state.follow_ups.office, 0);
}

boost::asio::awaitable<std::optional<DispatchOutcome>> finish_after_recording(RegularTaskState& state,
                                                                             bool only_call) {
  {
    StageWatchdog watchdog(state.run.run_id, std::string(kFinishFinalizeStage));
    auto delivering = finish_sequence_detail::run_finish_delivery(state);
    auto delivered = co_await std::move(delivering);
    if (!delivered) co_return DispatchFailedCoded{std::string(agent_delivery::kDeliveryUnverified), std::move(delivered.error())};
    util::logger(finish_sequence_detail::kAgentTarget)
        ->info("finish harvest run_id={} added={}", state.run.run_id, *delivered);
    agent_runtime::RunPhaseEvent phase;
    phase.run_id = state.run.run_id;
    phase.phase = "confirming";
    state.events->emit(std::move(phase));
  }
  if (only_call) state.finish_requested = true;
  co_return std::nullopt;
}

}  // namespace hadrel::app::agent_run
