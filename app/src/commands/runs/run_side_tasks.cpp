#include <hadrel_lib/commands/runs/run_side_tasks.hpp>

#include <hadrel_util/log.hpp>
#include <hadrel_util/text.hpp>

#include <fmt/format.h>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::runs {
namespace run_side_tasks_detail {

constexpr std::string_view kOutboundTarget = "tolvane::im::outbound";

}  // namespace run_side_tasks_detail

using namespace run_side_tasks_detail;

std::string delivery_flush_key(std::string_view run_id) { return fmt::format("delivery-flush:{}", run_id); }
std::string channel_terminal_key(std::string_view run_id) { return fmt::format("channel-terminal:{}", run_id); }

std::expected<std::uint64_t, util::SpawnError> spawn_local_delivery_flush(util::TaskSpawner& spawner,
                                                                          std::string_view run_id,
                                                                          boost::asio::awaitable<void> body) {
  return spawner.spawn(std::string(kDeliveryFlushTask), delivery_flush_key(run_id), std::nullopt, 0, std::move(body));
}

std::expected<std::uint64_t, util::SpawnError> spawn_channel_terminal_reply(util::TaskSpawner& spawner,
                                                                            std::string_view run_id,
                                                                            boost::asio::awaitable<void> body) {
  return spawner.spawn(std::string(kChannelTerminalTask), channel_terminal_key(run_id), std::nullopt, 0,
                       std::move(body));
}

boost::asio::awaitable<void> dispatch_run_attachments(std::shared_ptr<RunDeliveryDispatcher> dispatcher,
                                                      std::string run_id, orchestration::RunTerminalOutcome outcome) {
  if (util::is_blank(run_id) || outcome.kind() != orchestration::RunTerminalOutcome::Kind::succeeded) co_return;
  if (!dispatcher) co_return;  // no channel services: nothing can be pending
  auto dispatching = dispatcher->dispatch_run_deliveries(run_id);
  auto dispatched = co_await std::move(dispatching);
  if (!dispatched) {
    util::logger(kOutboundTarget)->warn("attachment dispatcher failed run={} error={}", run_id, dispatched.error());
  }
}

boost::asio::awaitable<void> local_delivery_flush(std::shared_ptr<RunDeliveryDispatcher> dispatcher, std::string run_id,
                                                  orchestration::RunCompletionReceiver completion,
                                                  orchestration::RunCompletionSender forward) {
  auto waiting = completion.wait();
  std::optional<orchestration::RunTerminalOutcome> outcome = co_await std::move(waiting);
  if (!outcome) {
    util::logger(kOutboundTarget)
        ->warn("local delivery flush lost terminal run={} error={}", run_id, "run ended without a terminal outcome");
    co_return;
  }
  auto dispatching = dispatch_run_attachments(std::move(dispatcher), run_id, *outcome);
  co_await std::move(dispatching);
  (void)forward.send(std::move(*outcome));
}

orchestration::RunCompletionReceiver route_through_delivery_flush(util::TaskSpawner& spawner,
                                                                  std::shared_ptr<RunDeliveryDispatcher> dispatcher,
                                                                  const std::string& run_id,
                                                                  orchestration::RunCompletionReceiver completion) {
  auto forward = orchestration::make_run_completion();
  // The run's receiver goes to the flush only once the task is registered.
  auto shared = std::make_shared<orchestration::RunCompletionReceiver>(std::move(completion));
  auto spawned = spawner.spawn_cancellable(
      std::string(kDeliveryFlushTask), delivery_flush_key(run_id), std::nullopt, 0,
      [dispatcher, run_id, shared, sender = std::make_shared<orchestration::RunCompletionSender>(std::move(forward.sender))](
          util::CancellationToken) mutable {
        return local_delivery_flush(dispatcher, run_id, std::move(*shared), std::move(*sender));
      });
  if (!spawned) {
    util::logger("hadrel_lib::commands::runs")
        ->warn("local delivery flush not registered run={} error={}", run_id, util::spawn_error_message(spawned.error()));
    return std::move(*shared);
  }
  return std::move(forward.receiver);
}

orchestration::RunWorkerOutcome worker_reused_outcome() {
  return orchestration::RunWorkerOutcome::failed("worker_reused", "managed run worker was reused");
}

orchestration::RunWorkerOutcome managed_worker_outcome(const orchestration::RunTerminalOutcome& outcome) {
  if (outcome.kind() == orchestration::RunTerminalOutcome::Kind::needs_reconciliation && outcome.code().empty()) {
    return orchestration::RunWorkerOutcome::needs_reconciliation("NEEDS_RECONCILIATION", outcome.message());
  }
  return orchestration::RunWorkerOutcome::from_terminal(outcome);
}

}  // namespace hadrel::app::runs
#pragma GCC diagnostic pop
