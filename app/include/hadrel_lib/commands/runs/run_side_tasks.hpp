// The tasks a run start leaves behind: the local delivery flush that
// dispatches a locally started run's queued IM attachments when the run has
// ended and then passes its outcome on, the channel's terminal auto-reply
// task, and the worker slot that keeps a managed run's worker from running
// twice. The channel deliveries themselves belong to the IM channel services,
// reached through the dispatcher port below; without one nothing is pending.
#pragma once

#include <hadrel_orchestration/run_manager/completion.hpp>
#include <hadrel_orchestration/run_manager/terminals.hpp>
#include <hadrel_util/task_spawner.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::app::runs {

inline constexpr std::string_view kDeliveryFlushTask = "local-run-delivery-flush";
inline constexpr std::string_view kChannelTerminalTask = "channel-terminal-auto-reply";

// The run's pending channel deliveries, dispatched now.
class RunDeliveryDispatcher {
 public:
  virtual ~RunDeliveryDispatcher() = default;
  // The dispatched items, or the error text.
  virtual boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> dispatch_run_deliveries(
      std::string run_id) = 0;
};

// "delivery-flush:<run id>" and "channel-terminal:<run id>".
std::string delivery_flush_key(std::string_view run_id);
std::string channel_terminal_key(std::string_view run_id);

// Registers the side task under its name and key; after shutdown began the
// body is dropped unrun and the spawner's closed error comes back.
std::expected<std::uint64_t, util::SpawnError> spawn_local_delivery_flush(util::TaskSpawner& spawner,
                                                                          std::string_view run_id,
                                                                          boost::asio::awaitable<void> body);
std::expected<std::uint64_t, util::SpawnError> spawn_channel_terminal_reply(util::TaskSpawner& spawner,
                                                                            std::string_view run_id,
                                                                            boost::asio::awaitable<void> body);

// Dispatches the run's pending deliveries after a successful run; an error is logged.
boost::asio::awaitable<void> dispatch_run_attachments(std::shared_ptr<RunDeliveryDispatcher> dispatcher,
                                                      std::string run_id, orchestration::RunTerminalOutcome outcome);

// Awaits the run's outcome, dispatches its deliveries, then forwards the
// outcome unchanged; a run that ended without one leaves the forward channel closed.
boost::asio::awaitable<void> local_delivery_flush(std::shared_ptr<RunDeliveryDispatcher> dispatcher, std::string run_id,
                                                  orchestration::RunCompletionReceiver completion,
                                                  orchestration::RunCompletionSender forward);

// The receiver the start hands back: the run's own, or (when the flush task
// could be registered) the one the flush forwards to.
orchestration::RunCompletionReceiver route_through_delivery_flush(util::TaskSpawner& spawner,
                                                                  std::shared_ptr<RunDeliveryDispatcher> dispatcher,
                                                                  const std::string& run_id,
                                                                  orchestration::RunCompletionReceiver completion);

// A managed run's worker slot: free, then claimed once for good. Safe for concurrent use.
class ManagedWorkerSlot {
 public:
  // True for the first claim only.
  bool claim() noexcept { return !claimed_.exchange(true); }

 private:
  std::atomic<bool> claimed_{false};
};

// "worker_reused" / "managed run worker was reused".
orchestration::RunWorkerOutcome worker_reused_outcome();
// The worker's outcome of a run's terminal outcome; a reconciliation without
// a status text carries "NEEDS_RECONCILIATION".
orchestration::RunWorkerOutcome managed_worker_outcome(const orchestration::RunTerminalOutcome& outcome);

}  // namespace hadrel::app::runs
