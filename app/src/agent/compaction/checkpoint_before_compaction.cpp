#include <hadrel_lib/agent/compaction/checkpoint_before_compaction.hpp>

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <hadrel_agent_runtime/checkpoint/checkpoint_file.hpp>

namespace hadrel::app::agent_compaction {

namespace checkpoint_before_compaction_detail {

boost::asio::awaitable<CheckpointReadiness> checkpoint_branch(const EnsureCheckpointInput& input) {
  if (agent_runtime::checkpoint_is_usable(input.session_dir)) co_return CheckpointReadiness::current;
  if (agent_runtime::checkpoint_writer_in_flight(input.session_id)) {
    const bool idle = co_await agent_runtime::wait_for_checkpoint_writer(input.session_id, input.wait_limit);
    if (agent_runtime::checkpoint_is_usable(input.session_dir)) co_return CheckpointReadiness::current;
    if (!idle) co_return CheckpointReadiness::writer_running;
  }
  if (input.tracker && input.tracker->counter() >= 3) co_return CheckpointReadiness::unavailable;
  const auto written = co_await agent_runtime::ensure_session_checkpoint(input.writer);
  if (written == agent_runtime::CheckpointOutcome::written || written == agent_runtime::CheckpointOutcome::nop_usable) {
    co_return CheckpointReadiness::current;
  }
  co_return agent_runtime::checkpoint_is_usable(input.session_dir) ? CheckpointReadiness::current
                                                                     : CheckpointReadiness::unavailable;
}

}  // namespace checkpoint_before_compaction_detail

agent_runtime::SessionCheckpointRequest checkpoint_writer_request(const CompactionState& state,
                                                                  const util::CancellationToken& cancel) {
  agent_runtime::SessionCheckpointRequest request;
  request.session_id = state.session_id;
  request.session_dir = state.session_dir();
  request.db_path = state.db_path;
  request.writer_call = state.checkpoint_writer_call;
  request.health = state.tracker ? state.tracker->health : nullptr;
  request.cancel = cancel;
  return request;
}

boost::asio::awaitable<CheckpointReadiness> ensure_checkpoint(EnsureCheckpointInput input) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (input.cancel.is_cancelled()) co_return CheckpointReadiness::cancelled;
  auto cancelled = input.cancel.cancelled();
  auto branch = checkpoint_before_compaction_detail::checkpoint_branch(input);
  auto race = std::move(cancelled) || std::move(branch);
  auto raced = co_await std::move(race);
  if (raced.index() == 0) co_return CheckpointReadiness::cancelled;
  co_return std::get<1>(raced);
}

}  // namespace hadrel::app::agent_compaction
