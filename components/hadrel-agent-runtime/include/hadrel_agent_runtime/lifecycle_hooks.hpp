// Run-lifecycle hooks: built-in observers and policies registered for one run
// at one of thirteen hook points. A dispatch runs every hook of the request's
// point in priority order, each under its time budget and authority, and folds
// their effects into one outcome: an authorization level that may only
// tighten, contributions and faults, or a rejection that ends the chain.
//
// The registry is safe for concurrent use; its lock is held only while the
// hooks of a point are copied. A dispatch runs its handlers one at a time on
// the calling task, outside the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <hadrel_agent_runtime/runtime_error.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::agent_runtime {

enum class LifecycleHookPoint : std::uint8_t {
  run_created = 0,
  turn_starting = 1,
  step_admitting = 2,
  request_assembling = 3,
  request_ready = 4,
  request_error = 5,
  tool_pre_execute = 6,
  tool_post_execute = 7,
  step_completed = 8,
  turn_stopping = 9,
  turn_completed = 10,
  run_idle = 11,
  run_disposed = 12,
};

// "run/created", "tool/pre-execute", ...
std::string_view lifecycle_hook_point_name(LifecycleHookPoint point) noexcept;

// Ordered: a hook may only move the level up.
enum class AuthorizationLevel : std::uint8_t { allow = 0, require_approval = 1, deny = 2 };

// "Allow", "RequireApproval", "Deny".
std::string_view authorization_level_name(AuthorizationLevel level) noexcept;

// What a request is about; the two tool kinds pick the tool points.
enum class LifecycleRequestKind : std::uint8_t { tool_pre_execute = 0, tool_post_execute = 1 };

struct LifecycleRequest {
  std::string run_id;
  std::string session_id;
  std::string subject;  // the tool name at the tool points
  LifecycleHookPoint point = LifecycleHookPoint::run_created;
  LifecycleRequestKind kind = LifecycleRequestKind::tool_pre_execute;
  std::optional<nlohmann::json> payload;
  AuthorizationLevel level = AuthorizationLevel::allow;
};

// A request at a tool point: `tool/pre-execute` for the pre-execution kind,
// `tool/post-execute` for every other kind; starting level Allow.
LifecycleRequest build_lifecycle_request(std::string run_id, std::string session_id, std::string subject,
                                         LifecycleRequestKind kind);

enum class LifecycleEffectKind : std::uint8_t { observe = 0, contribute = 1, rewrite = 2, reject = 3 };

// "Observe", "Contribute", "Rewrite", "Reject".
std::string_view lifecycle_effect_name(LifecycleEffectKind kind) noexcept;

struct LifecycleEffect {
  LifecycleEffectKind kind = LifecycleEffectKind::observe;
  AuthorizationLevel level = AuthorizationLevel::allow;  // contribute, rewrite
  std::string reason;                                    // reject

  static LifecycleEffect observe() { return {}; }
  static LifecycleEffect contribute(AuthorizationLevel level) { return {LifecycleEffectKind::contribute, level, {}}; }
  static LifecycleEffect rewrite(AuthorizationLevel level) { return {LifecycleEffectKind::rewrite, level, {}}; }
  static LifecycleEffect reject(std::string reason) {
    return {LifecycleEffectKind::reject, AuthorizationLevel::allow, std::move(reason)};
  }
};

// Receives the request and the current level. A handler that throws counts as
// a panicked hook.
using LifecycleHookHandler =
    std::function<boost::asio::awaitable<LifecycleEffect>(const LifecycleRequest&, AuthorizationLevel)>;

struct LifecycleHookAuthority {
  bool may_contribute = false;
  bool may_rewrite = false;
  bool may_reject = false;
};

struct LifecycleHookRegistration {
  std::string hook_id;
  LifecycleHookPoint point = LifecycleHookPoint::run_created;
  std::int32_t priority = 0;
  std::chrono::nanoseconds budget = std::chrono::seconds(1);
  LifecycleHookHandler handler;
  LifecycleHookAuthority authority;
  bool fail_closed = false;
  // The handler never suspends, so it cannot outlast its budget: it is
  // awaited without a timer.
  bool completes_at_once = false;
};

inline constexpr std::string_view kHookPanicked = "hook_panicked";
inline constexpr std::string_view kHookTimeout = "hook_timeout";
inline constexpr std::string_view kHookAuthorityViolation = "hook_authority_violation";
inline constexpr std::string_view kAuthorizationWouldLoosen = "authorization_would_loosen";

struct LifecycleFault {
  std::string hook_id;
  LifecycleHookPoint point = LifecycleHookPoint::run_created;
  std::string code;
  std::string message;
  std::optional<LifecycleEffectKind> effect;  // absent for a panic or a time-out
  bool panicked = false;
  bool operator==(const LifecycleFault&) const = default;
};

struct LifecycleContribution {
  std::string hook_id;
  AuthorizationLevel level = AuthorizationLevel::allow;
  bool operator==(const LifecycleContribution&) const = default;
};

struct LifecycleCompleted {
  AuthorizationLevel level = AuthorizationLevel::allow;
  std::vector<LifecycleContribution> contributions;
  std::vector<LifecycleFault> faults;
};
struct LifecycleRejected {
  std::string hook_id;
  std::string reason;
};
struct LifecycleFailed {
  LifecycleFault fault;
};
struct LifecycleCancelled {};

using LifecycleOutcome = std::variant<LifecycleCompleted, LifecycleRejected, LifecycleFailed, LifecycleCancelled>;

// "authorization {} must not loosen {} to {}" under authorization_would_loosen
// when `proposed` is below `current`; `effect_word` is "contribution" or "rewrite".
std::optional<std::pair<std::string, std::string>> check_not_loosened(AuthorizationLevel current,
                                                                      AuthorizationLevel proposed,
                                                                      std::string_view effect_word);

// A duration as the fault texts show it: "250ms", "1s", "1.5s", "40µs", "7ns".
std::string format_hook_budget(std::chrono::nanoseconds budget);

// Per run. Hook ids must be non-empty and free of surrounding white space.
class LifecycleHookRegistry {
 public:
  // INVALID_LIFECYCLE_HOOK_ID for an id that is empty or padded with white space.
  std::expected<void, RuntimeError> register_hook(LifecycleHookRegistration registration);

  struct SelectedHook {
    std::string hook_id;
    std::int32_t priority = 0;
    std::uint64_t sequence = 0;
    std::chrono::nanoseconds budget{};
    LifecycleHookHandler handler;
    LifecycleHookAuthority authority;
    bool fail_closed = false;
    bool completes_at_once = false;
  };
  // The hooks of `point`, highest priority first, equal priorities in registration order.
  std::vector<SelectedHook> select(LifecycleHookPoint point) const;

 private:
  struct Entry {
    LifecycleHookRegistration registration;
    std::uint64_t sequence = 0;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t next_sequence_ = 0;
};

// Runs the hooks of the request's point. The cancellation token is looked at
// before each hook; a cancelled run ends the dispatch before the next hook.
boost::asio::awaitable<LifecycleOutcome> dispatch_lifecycle_hooks(const LifecycleHookRegistry& registry,
                                                                  LifecycleRequest request,
                                                                  util::CancellationToken cancel);

// "run lifecycle observer {} failed ({})" at warning level for every fault,
// target hadrel_agent_runtime::lifecycle.
void log_lifecycle_faults(const std::vector<LifecycleFault>& faults);

}  // namespace hadrel::agent_runtime
