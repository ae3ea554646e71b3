#include <hadrel_lib/agent/loop/run_input_service.hpp>

#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_tools_core/types/delivery_candidates.hpp>
#include <hadrel_types/settings_defaults.hpp>
#include <hadrel_util/clock.hpp>

namespace hadrel::app::agent_loop {

QueuedInputSettings queued_input_settings(const types::SystemSettings& settings) {
  QueuedInputSettings queued;
  queued.enabled = settings.steer_follow_up_enabled;
  queued.steer_policy = settings.steering_drain_mode;
  queued.follow_up_policy = settings.follow_up_drain_mode;
  return queued;
}

RunInputDrainContext drain_context_of(const LoopState& state, const QueuedInputSettings& settings) {
  RunInputDrainContext run;
  run.session_id = state.session_id();
  run.run_id = state.run_id();
  run.queued_input = settings.enabled;
  run.steer_policy = settings.steer_policy;
  run.follow_up_policy = settings.follow_up_policy;
  run.journal_enabled = settings.run_ledger;
  run.journal_drains = settings.event_journal;
  if (state.task && state.task->base_context.delivery_candidates) {
    run.user_input_arrived = [ledger = state.task->base_context.delivery_candidates] { ledger->note_user_input(); };
  }
  return run;
}

std::function<boost::asio::awaitable<std::expected<DrainResult, LoopFailure>>(LoopState&, DrainMode)>
make_drain_input_service(QueuedInputSettings settings) {
  return [settings = std::move(settings)](LoopState& state,
                                          DrainMode mode) -> boost::asio::awaitable<std::expected<DrainResult, LoopFailure>> {
    if (!state.task || !state.task->store) co_return std::unexpected(not_available("the run input queue"));
    const types::RunInputMode input_mode =
        mode == DrainMode::steer ? types::RunInputMode::steer : types::RunInputMode::follow_up;
    auto job = [run = drain_context_of(state, settings), sink = state.sink(), input_mode](db::DbConnection& conn) {
      return drain_run_input(conn, sink.get(), run, input_mode, util::now_unix_ms());
    };
    auto draining = agent_run::run_store_job(state.task->store, std::move(job));
    auto drained = co_await std::move(draining);
    if (!drained) co_return std::unexpected(LoopFailure::plain(std::move(drained.error())));
    co_return DrainResult{drained->count, false};
  };
}

}  // namespace hadrel::app::agent_loop
