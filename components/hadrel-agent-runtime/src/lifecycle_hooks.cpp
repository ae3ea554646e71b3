#include <hadrel_agent_runtime/lifecycle_hooks.hpp>

#include <algorithm>
#include <array>
#include <exception>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <hadrel_util/log.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_runtime {
namespace lifecycle_detail {

constexpr std::array<std::string_view, 13> kPointNames = {
    "run/created",     "turn/starting",     "step/admitting",   "request/assembling", "request/ready",
    "request/error",   "tool/pre-execute",  "tool/post-execute", "step/completed",    "turn/stopping",
    "turn/completed",  "run/idle",          "run/disposed"};

// A panic of the handler, or its effect.
struct HandlerPanic {
  std::string message;
};
using HandlerResult = std::variant<LifecycleEffect, HandlerPanic>;

boost::asio::awaitable<HandlerResult> run_guarded(const LifecycleHookHandler& handler, const LifecycleRequest& request,
                                                  AuthorizationLevel level) {
  try {
    co_return HandlerResult{co_await handler(request, level)};
  } catch (const std::exception& e) {
    co_return HandlerResult{HandlerPanic{e.what()}};
  } catch (...) {
    co_return HandlerResult{HandlerPanic{"unknown panic"}};
  }
}

std::chrono::steady_clock::time_point saturating_deadline(std::chrono::nanoseconds budget);

// The handler's result, or none when its budget ran out first (its future is dropped).
boost::asio::awaitable<std::optional<HandlerResult>> race_budget(const LifecycleHookHandler& handler,
                                                                 const LifecycleRequest& request,
                                                                 AuthorizationLevel level,
                                                                 std::chrono::nanoseconds budget,
                                                                 bool completes_at_once) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (completes_at_once) {
    auto run = run_guarded(handler, request, level);
    HandlerResult result = co_await std::move(run);
    co_return result;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, saturating_deadline(budget));
  // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
  auto run = run_guarded(handler, request, level);
  auto expired = timer.async_wait(boost::asio::use_awaitable);
  auto race = std::move(run) || std::move(expired);
  auto raced = co_await std::move(race);
  // The operators flatten the handler's variant: effect, panic, then the timer.
  switch (raced.index()) {
    case 0:
      co_return HandlerResult{std::get<0>(std::move(raced))};
    case 1:
      co_return HandlerResult{std::get<1>(std::move(raced))};
    default:
      co_return std::nullopt;
  }
}

std::chrono::steady_clock::time_point saturating_deadline(std::chrono::nanoseconds budget) {
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  if (budget >= room) return std::chrono::steady_clock::time_point::max();
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(budget);
}

bool has_authority(const LifecycleHookAuthority& authority, LifecycleEffectKind kind) {
  switch (kind) {
    case LifecycleEffectKind::observe:
      return true;
    case LifecycleEffectKind::contribute:
      return authority.may_contribute;
    case LifecycleEffectKind::rewrite:
      return authority.may_rewrite;
    case LifecycleEffectKind::reject:
      return authority.may_reject;
  }
  return false;
}

// Trailing zeros of a fraction dropped: 1.500 -> "1.5", 2.000 -> "2".
std::string decimal_with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits) {
  std::string text = std::to_string(whole);
  if (fraction == 0) return text;
  std::string frac = fmt::format("{:0{}}", fraction, digits);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return text + "." + frac;
}

// Records the fault of the hook being dispatched. A named type: a lambda kept
// in a coroutine has no linkage, which unity builds warn about in its frame.
struct FaultRecorder {
  std::optional<LifecycleFault>* fault;
  const std::string* hook_id;
  LifecycleHookPoint point;

  void operator()(std::string_view code, std::string message, std::optional<LifecycleEffectKind> effect,
                  bool panicked) const {
    *fault = LifecycleFault{*hook_id, point, std::string(code), std::move(message), effect, panicked};
  }
};

}  // namespace lifecycle_detail

std::string_view lifecycle_hook_point_name(LifecycleHookPoint point) noexcept {
  const auto index = static_cast<std::size_t>(point);
  return index < lifecycle_detail::kPointNames.size() ? lifecycle_detail::kPointNames[index] : std::string_view{};
}

std::string_view authorization_level_name(AuthorizationLevel level) noexcept {
  switch (level) {
    case AuthorizationLevel::allow:
      return "Allow";
    case AuthorizationLevel::require_approval:
      return "RequireApproval";
    case AuthorizationLevel::deny:
      return "Deny";
  }
  return "Deny";
}

std::string_view lifecycle_effect_name(LifecycleEffectKind kind) noexcept {
  switch (kind) {
    case LifecycleEffectKind::observe:
      return "Observe";
    case LifecycleEffectKind::contribute:
      return "Contribute";
    case LifecycleEffectKind::rewrite:
      return "Rewrite";
    case LifecycleEffectKind::reject:
      return "Reject";
  }
  return "Observe";
}

LifecycleRequest build_lifecycle_request(std::string run_id, std::string session_id, std::string subject,
                                         LifecycleRequestKind kind) {
  LifecycleRequest request;
  request.run_id = std::move(run_id);
  request.session_id = std::move(session_id);
  request.subject = std::move(subject);
  request.kind = kind;
  request.point = kind == LifecycleRequestKind::tool_pre_execute ? LifecycleHookPoint::tool_pre_execute
                                                                  : LifecycleHookPoint::tool_post_execute;
  request.level = AuthorizationLevel::allow;
  return request;
}

std::optional<std::pair<std::string, std::string>> check_not_loosened(AuthorizationLevel current,
                                                                      AuthorizationLevel proposed,
                                                                      std::string_view effect_word) {
  if (proposed >= current) return std::nullopt;
  return std::pair{std::string(kAuthorizationWouldLoosen),
                   fmt::format("authorization {} must not loosen {} to {}", effect_word,
                               authorization_level_name(current), authorization_level_name(proposed))};
}

std::string format_hook_budget(std::chrono::nanoseconds budget) {
  using lifecycle_detail::decimal_with_fraction;
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(budget.count(), 0));
  if (ns >= 1'000'000'000) return decimal_with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9) + "s";
  if (ns >= 1'000'000) return decimal_with_fraction(ns / 1'000'000, ns % 1'000'000, 6) + "ms";
  if (ns >= 1'000) return decimal_with_fraction(ns / 1'000, ns % 1'000, 3) + "µs";
  return std::to_string(ns) + "ns";
}

std::expected<void, RuntimeError> LifecycleHookRegistry::register_hook(LifecycleHookRegistration registration) {
  const std::string_view id = registration.hook_id;
  if (id.empty() || util::trim_unicode(id).size() != id.size()) {
    return std::unexpected(RuntimeError{"INVALID_LIFECYCLE_HOOK_ID",
                                        "lifecycle hook id must be non-empty without surrounding white space"});
  }
  std::lock_guard guard(mutex_);
  entries_.push_back(Entry{std::move(registration), next_sequence_++});
  return {};
}

std::vector<LifecycleHookRegistry::SelectedHook> LifecycleHookRegistry::select(LifecycleHookPoint point) const {
  std::vector<SelectedHook> selected;
  {
    std::lock_guard guard(mutex_);
    for (const auto& entry : entries_) {
      const auto& r = entry.registration;
      if (r.point != point) continue;
      selected.push_back(
          SelectedHook{r.hook_id, r.priority, entry.sequence, r.budget, r.handler, r.authority, r.fail_closed,
                       r.completes_at_once});
    }
  }
  std::stable_sort(selected.begin(), selected.end(), [](const SelectedHook& a, const SelectedHook& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.sequence < b.sequence;
  });
  return selected;
}

boost::asio::awaitable<LifecycleOutcome> dispatch_lifecycle_hooks(const LifecycleHookRegistry& registry,
                                                                  LifecycleRequest request,
                                                                  util::CancellationToken cancel) {
  using namespace lifecycle_detail;
  const auto hooks = registry.select(request.point);
  LifecycleCompleted completed;
  completed.level = request.level;

  for (const auto& hook : hooks) {
    if (cancel.is_cancelled()) co_return LifecycleCancelled{};

    std::optional<LifecycleFault> fault;
    const FaultRecorder make_fault{&fault, &hook.hook_id, request.point};

    const auto raced = co_await race_budget(hook.handler, request, completed.level, hook.budget, hook.completes_at_once);
    if (!raced) {
      make_fault(kHookTimeout, fmt::format("hook exceeded its {} budget", format_hook_budget(hook.budget)),
                 std::nullopt, false);
    } else if (std::holds_alternative<HandlerPanic>(*raced)) {
      make_fault(kHookPanicked, "lifecycle hook future panicked", std::nullopt, true);
    } else {
      const auto& effect = std::get<LifecycleEffect>(*raced);
      if (!has_authority(hook.authority, effect.kind)) {
        make_fault(kHookAuthorityViolation,
                   fmt::format("hook is not allowed to perform {}", lifecycle_effect_name(effect.kind)), effect.kind,
                   false);
      } else {
        switch (effect.kind) {
          case LifecycleEffectKind::observe:
            break;
          case LifecycleEffectKind::contribute:
            if (auto loosen = check_not_loosened(completed.level, effect.level, "contribution")) {
              make_fault(loosen->first, loosen->second, effect.kind, false);
            } else {
              completed.contributions.push_back(LifecycleContribution{hook.hook_id, effect.level});
            }
            break;
          case LifecycleEffectKind::rewrite:
            if (auto loosen = check_not_loosened(completed.level, effect.level, "rewrite")) {
              make_fault(loosen->first, loosen->second, effect.kind, false);
            } else {
              completed.level = effect.level;
            }
            break;
          case LifecycleEffectKind::reject:
            co_return LifecycleRejected{hook.hook_id, effect.reason};
        }
      }
    }
    if (fault) {
      if (hook.fail_closed) co_return LifecycleFailed{std::move(*fault)};
      completed.faults.push_back(std::move(*fault));
    }
  }
  co_return completed;
}

void log_lifecycle_faults(const std::vector<LifecycleFault>& faults) {
  if (faults.empty()) return;
  auto log = util::logger("hadrel_agent_runtime::lifecycle");
  for (const auto& fault : faults) log->warn("run lifecycle observer {} failed ({})", fault.hook_id, fault.code);
}

}  // namespace hadrel::agent_runtime
