// The run's lifecycle hook points: the one per-run registry of observer hooks
// keyed by the thirteen named points (created by the run start, seeded with
// the run-audit observers and shared through the run's cells), the dispatch that runs a point's hooks one
// after another under their time-outs and authorities, and the disposal that
// ends the registry's life. Firing a point never changes the course of the
// run: the outcome is logged (target hadrel_agent_runtime::lifecycle) and dropped.
//
// A RunLifecycle is safe for concurrent use: its lock guards only the list
// and the sequence counter and is never held while a hook runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hadrel_agent_runtime/lifecycle_hooks.hpp>
#include <hadrel_lib/agent/setup/lifecycle_hook_id.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::app::agent_loop {

using LifecyclePoint = agent_runtime::LifecycleHookPoint;

// The name of a point ("run/created", ...).
std::string_view lifecycle_point_name(LifecyclePoint point) noexcept;

// "Observe", "Contribute", "Rewrite", "Reject", "Approval".
std::string_view lifecycle_authority_name(std::uint8_t index) noexcept;

enum class InvalidStableIdKind : std::uint8_t { Empty, SurroundingWhitespace, ControlCharacter };
struct InvalidStableId {
  InvalidStableIdKind kind = InvalidStableIdKind::Empty;
  std::string label;  // "lifecycle hook id", "run id"
  // The label followed by the reason: "run id must not be empty".
  std::string display() const;
};

// Refuses an empty or blank text, one with surrounding white space and one
// with a character below 32 or from 127 to 159.
std::expected<std::string, InvalidStableId> check_stable_id(std::string_view text, std::string_view label);

struct LifecycleContext {
  std::string run_id;
  std::optional<std::string> session_id;
  LifecyclePoint point = LifecyclePoint::run_created;
  std::optional<std::string> tool_name;  // tool points only
};

struct LifecycleDecision {
  enum class Kind : std::uint8_t { Continue = 0, Contribute = 1, Rewrite = 2, Reject = 3 };
  Kind kind = Kind::Continue;
  std::string reason;  // Reject
  std::string code;    // Reject
};

struct LifecycleHookError {
  std::string message;
  std::string code;
};

using LifecycleHookResult = std::expected<LifecycleDecision, LifecycleHookError>;

// An observer hook; a hook that throws counts as panicked.
class LifecycleHook {
 public:
  virtual ~LifecycleHook() = default;
  virtual boost::asio::awaitable<LifecycleHookResult> on_point(LifecycleContext context) = 0;
  // True when on_point never suspends: such a hook cannot outlast its time-out
  // or a stop that comes while it runs, so it is awaited without the race.
  virtual bool completes_at_once() const { return false; }
};

inline constexpr std::chrono::milliseconds kObserverHookTimeout{100};

using agent_setup::DuplicateHookId;
using agent_setup::LifecycleHookId;
using agent_setup::LifecycleRegistryError;
using agent_setup::RegistrationOrderExhausted;
using agent_setup::ZeroTimeout;

struct LifecycleRegistration {
  std::string id;  // set from the registered LifecycleHookId
  LifecyclePoint point = LifecyclePoint::run_created;
  bool may_contribute = false;
  bool may_rewrite = false;
  bool may_reject = false;
  bool abort_on_failure = false;
  std::chrono::nanoseconds timeout = kObserverHookTimeout;  // never zero
  std::shared_ptr<LifecycleHook> hook;
  std::int32_t priority = 0;
  std::uint64_t sequence = 0;  // set at registration
};

struct LifecycleFault {
  std::string hook_id;
  std::string message;
  std::string code;
  bool panicked = false;
  bool operator==(const LifecycleFault&) const = default;
};

struct LifecycleCompleted {
  std::vector<std::string> contributors;
  std::vector<LifecycleFault> faults;
};
struct LifecycleCancelled {};
struct LifecycleRejected {
  std::string hook_id;
  std::string reason;
  std::string code;
};
struct LifecycleFailed {
  LifecycleFault fault;
};
using LifecycleDispatchOutcome =
    std::variant<LifecycleCompleted, LifecycleCancelled, LifecycleRejected, LifecycleFailed>;

// "lifecycle dispatch cancelled", "lifecycle hook <id> rejected (<code>): <reason>",
// "lifecycle hook <id> failed (<code>): <message>"; empty for Completed.
std::string lifecycle_outcome_display(const LifecycleDispatchOutcome& outcome);

class RunLifecycle {
 public:
  // The run id must be a stable id (label "run id").
  static std::expected<std::shared_ptr<RunLifecycle>, InvalidStableId> create(std::string_view run_id,
                                                                              std::string session_id);

  const std::string& run_id() const noexcept { return run_id_; }
  const std::string& session_id() const noexcept { return session_id_; }

  // Appends the registration under `id` with the next sequence number, which it returns.
  std::expected<std::uint64_t, LifecycleRegistryError> register_hook(LifecycleHookId id,
                                                                    LifecycleRegistration registration);
  // The registrations of `point` (copies), priority highest first, then sequence.
  std::vector<LifecycleRegistration> snapshot(LifecyclePoint point) const;
  // Removes every registration with this id, keeping the order of the others.
  void remove(std::string_view id);
  std::size_t size() const;

  // True for the first caller only.
  bool claim_created() noexcept { return !created_.exchange(true); }
  bool claim_disposed() noexcept { return !disposed_.exchange(true); }
  bool disposed() const noexcept { return disposed_.load(); }

  // Tests only: the sequence counter's next value.
  void set_next_sequence(std::uint64_t next);

 private:
  RunLifecycle(std::string run_id, std::string session_id) : run_id_(std::move(run_id)), session_id_(std::move(session_id)) {}
  std::string run_id_;
  std::string session_id_;
  mutable std::mutex mutex_;
  std::vector<LifecycleRegistration> registrations_;  // GUARDED_BY(mutex_)
  std::optional<std::uint64_t> next_sequence_ = 0;    // GUARDED_BY(mutex_); none once exhausted
  std::atomic<bool> created_{false};
  std::atomic<bool> disposed_{false};
};

// Runs the hooks of the point in order and returns the outcome.
boost::asio::awaitable<LifecycleDispatchOutcome> run_lifecycle_point(std::shared_ptr<RunLifecycle> lifecycle,
                                                                     util::CancellationToken cancel,
                                                                     LifecyclePoint point);

// Runs the point and logs its outcome: one warning per fault of a completed
// dispatch, one for a rejected or failed one, nothing when cancelled.
boost::asio::awaitable<void> dispatch_lifecycle_point(std::shared_ptr<RunLifecycle> lifecycle,
                                                      util::CancellationToken cancel, LifecyclePoint point);

// Sets the disposed flag once, fires "run/disposed" with a fresh token and
// removes every "run-audit." registration.
boost::asio::awaitable<void> dispose_run_lifecycle(std::shared_ptr<RunLifecycle> lifecycle);

// What every firing site calls: nothing without a lifecycle or after
// disposal; "run/created" for the first caller only; "run/disposed" through
// dispose_run_lifecycle; else the dispatch, with a fresh token.
boost::asio::awaitable<void> poll_lifecycle_hook_point(std::shared_ptr<RunLifecycle> lifecycle, LifecyclePoint point);

// The observer of the run-level points: one runtime observation per point
// (run id, point name, payload {"observerOnly": true}, ok unless the point is
// "request/error"), then Continue.
class RunAuditHook final : public LifecycleHook {
 public:
  boost::asio::awaitable<LifecycleHookResult> on_point(LifecycleContext context) override;
  bool completes_at_once() const override { return true; }
};

// Hands the observer audit of a point to the observation sink.
void record_observer_audit(std::string_view run_id, std::optional<std::string_view> tool_call_id,
                           LifecyclePoint point);

// Registers "run-audit.<point>" for every point but the two tool points, each
// an observer with a 100 ms time-out and priority 0. A refusal cannot happen
// on a fresh registry and ends the process.
void register_run_audit_hooks(RunLifecycle& lifecycle);

// A registry for the run with its run-audit hooks; none when the run id is not a stable id.
std::shared_ptr<RunLifecycle> make_run_lifecycle(std::string_view run_id, std::string session_id);

// The tool-point registry of a run, fired by the tool dispatch: "tool-audit.pre"
// at "tool/pre-execute" and "tool-audit.post" at "tool/post-execute", each an
// observer with a 100 ms budget that records the tool audit (run id, tool
// call id, point name, payload {"tool": name}, ok unless the call failed).
// The run id must be a stable id (label "run id").
std::expected<std::shared_ptr<agent_runtime::LifecycleHookRegistry>, InvalidStableId> build_tool_lifecycle(
    std::string_view run_id, std::string_view session_id);

}  // namespace hadrel::app::agent_loop
