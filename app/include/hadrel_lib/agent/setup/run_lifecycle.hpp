// The lifecycle registry of one run: the hooks that run at the thirteen named
// points of the run's life, seeded with the run-audit observers, and the
// firing of a point with the once-only rules of creation and disposal.
// Safe for concurrent use: the hook list has its own lock (never held while
// hooks run), and the two once-flags are atomic swaps.
#pragma once

#include <hadrel_agent_runtime/lifecycle_hooks.hpp>
#include <hadrel_lib/agent/setup/lifecycle_hook_id.hpp>
#include <hadrel_util/cancellation_token.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hadrel::app::agent_run {
struct RunParams;
}

namespace hadrel::app::agent_setup {

using agent_runtime::LifecycleHookPoint;

inline constexpr std::chrono::milliseconds kRunAuditBudget{100};
inline constexpr std::string_view kRunAuditPrefix = "run-audit.";

class RunLifecycleRegistry {
 public:
  // `first_order` is the order counter's start (0 for every real registry).
  RunLifecycleRegistry(std::string run_id, std::string session_id, std::uint64_t first_order = 0);

  const std::string& run_id() const noexcept { return run_id_; }
  const std::string& session_id() const noexcept { return session_id_; }

  // The hook's order number, or why it was refused.
  std::expected<std::uint64_t, LifecycleRegistryError> register_hook(LifecycleHookId id, LifecycleHookPoint point,
                                                                    std::chrono::nanoseconds budget,
                                                                    agent_runtime::LifecycleHookHandler handler);
  // The ids of the hooks of a point, in order.
  std::vector<std::string> hook_ids(LifecycleHookPoint point) const;

  // Runs the hooks of the point under `cancel`, with the budgets and fault
  // rules of the dispatcher; faults are logged, never returned.
  boost::asio::awaitable<void> dispatch(LifecycleHookPoint point, util::CancellationToken cancel);

  bool mark_created_fired() noexcept { return !created_fired_.exchange(true); }
  bool mark_disposed() noexcept { return !disposed_.exchange(true); }
  bool disposed() const noexcept { return disposed_.load(); }
  void remove_run_audit_hooks();

 private:
  struct Hook {
    std::string id;
    LifecycleHookPoint point;
    std::chrono::nanoseconds budget;
    agent_runtime::LifecycleHookHandler handler;
    std::uint64_t order;
  };
  std::string run_id_;
  std::string session_id_;
  mutable std::mutex mutex_;
  std::vector<Hook> hooks_;
  std::uint64_t next_order_;
  std::atomic<bool> created_fired_{false};
  std::atomic<bool> disposed_{false};
};

// The run-audit observer of a point: one runtime observation for the run
// carrying the point's name and observerOnly true.
agent_runtime::LifecycleHookHandler run_audit_observer(std::string run_id, std::string session_id,
                                                       LifecycleHookPoint point);

// The run's registry, created on the first call with a run-audit hook at every
// point but the two tool points.
std::shared_ptr<RunLifecycleRegistry> ensure_lifecycle_registry(const agent_run::RunParams& params);

// Fires one point: nothing after disposal; `run/created` at most once and
// under a token of its own; `run/disposed` as dispose_lifecycle_registry;
// every other point under `cancel`.
boost::asio::awaitable<void> poll_lifecycle_hook_point(std::shared_ptr<RunLifecycleRegistry> registry,
                                                       util::CancellationToken cancel, LifecycleHookPoint point);

// Fires `run/disposed` once, under a token of its own, then removes the run-audit hooks.
boost::asio::awaitable<void> dispose_lifecycle_registry(std::shared_ptr<RunLifecycleRegistry> registry);

}  // namespace hadrel::app::agent_setup
