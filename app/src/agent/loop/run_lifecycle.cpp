#include <hadrel_lib/agent/loop/run_lifecycle.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <hadrel_agent_core/context/runtime_observation.hpp>
#include <hadrel_agent_core/profile/identifier_check.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_loop {
namespace run_lifecycle_detail {

constexpr std::array<std::string_view, 5> kAuthorityNames = {"Observe", "Contribute", "Rewrite", "Reject",
                                                             "Approval"};
constexpr std::string_view kAuditPrefix = "run-audit.";

struct HookPanicked {};
struct HookTimedOut {};
struct HookCancelled {};
using HookEnd = std::variant<LifecycleHookResult, HookPanicked, HookTimedOut, HookCancelled>;

// The hook's result, or none when it failed with an unhandled error.
struct Guarded {
  std::optional<LifecycleHookResult> result;
};

boost::asio::awaitable<Guarded> guarded(std::shared_ptr<LifecycleHook> hook, LifecycleContext context) {
  try {
    auto call = hook->on_point(std::move(context));
    LifecycleHookResult result = co_await std::move(call);
    co_return Guarded{std::move(result)};
  } catch (...) {
    co_return Guarded{std::nullopt};
  }
}

boost::asio::awaitable<HookTimedOut> expire(std::chrono::nanoseconds timeout) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto room = std::chrono::steady_clock::time_point::max() - std::chrono::steady_clock::now();
  if (timeout >= room) {
    timer.expires_at(std::chrono::steady_clock::time_point::max());
  } else {
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }
  auto wait = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(wait);
  co_return HookTimedOut{};
}

boost::asio::awaitable<HookCancelled> watch(util::CancellationToken cancel) {
  auto wait = cancel.cancelled();
  co_await std::move(wait);
  co_return HookCancelled{};
}

// The first of the token, the hook's result and its time-out.
boost::asio::awaitable<HookEnd> race_hook(const LifecycleRegistration& registration, LifecycleContext context,
                                          util::CancellationToken cancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (registration.hook->completes_at_once()) {
    auto result = guarded(registration.hook, std::move(context));
    Guarded done = co_await std::move(result);
    if (!done.result) co_return HookEnd{HookPanicked{}};
    co_return HookEnd{std::move(*done.result)};
  }
  auto cancelled = watch(cancel);
  auto result = guarded(registration.hook, std::move(context));
  auto expired = expire(registration.timeout);
  auto race = std::move(cancelled) || std::move(result) || std::move(expired);
  auto raced = co_await std::move(race);
  if (raced.index() == 0) co_return HookEnd{HookCancelled{}};
  if (raced.index() == 2) co_return HookEnd{HookTimedOut{}};
  auto& done = std::get<1>(raced);
  if (!done.result) co_return HookEnd{HookPanicked{}};
  co_return HookEnd{std::move(*done.result)};
}

bool allowed(const LifecycleRegistration& r, LifecycleDecision::Kind kind) {
  switch (kind) {
    case LifecycleDecision::Kind::Continue: return true;
    case LifecycleDecision::Kind::Contribute: return r.may_contribute;
    case LifecycleDecision::Kind::Rewrite: return r.may_rewrite;
    case LifecycleDecision::Kind::Reject: return r.may_reject;
  }
  return false;
}

void log_outcome(const LifecycleDispatchOutcome& outcome) {
  auto log = util::logger("hadrel_agent_runtime::lifecycle");
  if (const auto* done = std::get_if<LifecycleCompleted>(&outcome)) {
    for (const auto& fault : done->faults) log->warn("run lifecycle observer {} failed ({})", fault.hook_id, fault.code);
    return;
  }
  if (std::holds_alternative<LifecycleCancelled>(outcome)) return;
  log->warn("run lifecycle observer failed: {}", lifecycle_outcome_display(outcome));
}

}  // namespace run_lifecycle_detail

std::string_view lifecycle_point_name(LifecyclePoint point) noexcept {
  return agent_runtime::lifecycle_hook_point_name(point);
}

std::string_view lifecycle_authority_name(std::uint8_t index) noexcept {
  return index < run_lifecycle_detail::kAuthorityNames.size() ? run_lifecycle_detail::kAuthorityNames[index]
                                                              : std::string_view{};
}

std::string InvalidStableId::display() const {
  switch (kind) {
    case InvalidStableIdKind::Empty: return label + " must not be empty";
    case InvalidStableIdKind::SurroundingWhitespace: return label + " must not contain surrounding whitespace";
    case InvalidStableIdKind::ControlCharacter: return label + " must not contain control characters";
  }
  return label;
}

std::expected<std::string, InvalidStableId> check_stable_id(std::string_view text, std::string_view label) {
  const auto defect = agent_core::validate_identifier(text);
  if (!defect) return std::string(text);
  switch (*defect) {
    case agent_core::IdentifierDefect::Empty: break;
    case agent_core::IdentifierDefect::SurroundingWhitespace:
      return std::unexpected(InvalidStableId{InvalidStableIdKind::SurroundingWhitespace, std::string(label)});
    case agent_core::IdentifierDefect::ControlCharacter:
      return std::unexpected(InvalidStableId{InvalidStableIdKind::ControlCharacter, std::string(label)});
  }
  return std::unexpected(InvalidStableId{InvalidStableIdKind::Empty, std::string(label)});
}

std::string lifecycle_outcome_display(const LifecycleDispatchOutcome& outcome) {
  if (std::holds_alternative<LifecycleCancelled>(outcome)) return "lifecycle dispatch cancelled";
  if (const auto* r = std::get_if<LifecycleRejected>(&outcome)) {
    return fmt::format("lifecycle hook {} rejected ({}): {}", r->hook_id, r->code, r->reason);
  }
  if (const auto* f = std::get_if<LifecycleFailed>(&outcome)) {
    return fmt::format("lifecycle hook {} failed ({}): {}", f->fault.hook_id, f->fault.code, f->fault.message);
  }
  return {};
}

std::expected<std::shared_ptr<RunLifecycle>, InvalidStableId> RunLifecycle::create(std::string_view run_id,
                                                                                   std::string session_id) {
  auto id = check_stable_id(run_id, "run id");
  if (!id) return std::unexpected(id.error());
  return std::shared_ptr<RunLifecycle>(new RunLifecycle(std::move(*id), std::move(session_id)));
}

std::expected<std::uint64_t, LifecycleRegistryError> RunLifecycle::register_hook(LifecycleHookId id,
                                                                                  LifecycleRegistration registration) {
  if (registration.timeout.count() <= 0) return std::unexpected(LifecycleRegistryError{ZeroTimeout{std::move(id)}});
  std::lock_guard guard(mutex_);
  for (const auto& r : registrations_) {
    if (r.id == id.text()) return std::unexpected(LifecycleRegistryError{DuplicateHookId{std::move(id)}});
  }
  if (!next_sequence_) return std::unexpected(LifecycleRegistryError{RegistrationOrderExhausted{}});
  const std::uint64_t sequence = *next_sequence_;
  registration.id = id.text();
  registration.sequence = sequence;
  next_sequence_ = sequence == std::numeric_limits<std::uint64_t>::max() ? std::nullopt
                                                                        : std::optional<std::uint64_t>(sequence + 1);
  registrations_.push_back(std::move(registration));
  return sequence;
}

std::vector<LifecycleRegistration> RunLifecycle::snapshot(LifecyclePoint point) const {
  std::vector<LifecycleRegistration> copies;
  {
    std::lock_guard guard(mutex_);
    for (const auto& r : registrations_) {
      if (r.point == point) copies.push_back(r);
    }
  }
  std::stable_sort(copies.begin(), copies.end(), [](const LifecycleRegistration& a, const LifecycleRegistration& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.sequence < b.sequence;
  });
  return copies;
}

void RunLifecycle::remove(std::string_view id) {
  std::lock_guard guard(mutex_);
  std::erase_if(registrations_, [id](const LifecycleRegistration& r) { return r.id == id; });
}

std::size_t RunLifecycle::size() const {
  std::lock_guard guard(mutex_);
  return registrations_.size();
}

void RunLifecycle::set_next_sequence(std::uint64_t next) {
  std::lock_guard guard(mutex_);
  next_sequence_ = next;
}

boost::asio::awaitable<LifecycleDispatchOutcome> run_lifecycle_point(std::shared_ptr<RunLifecycle> lifecycle,
                                                                     util::CancellationToken cancel,
                                                                     LifecyclePoint point) {
  using namespace run_lifecycle_detail;
  if (cancel.is_cancelled()) co_return LifecycleCancelled{};
  const auto hooks = lifecycle->snapshot(point);
  LifecycleCompleted completed;
  for (const auto& registration : hooks) {
    if (cancel.is_cancelled()) co_return LifecycleCancelled{};
    LifecycleContext context{lifecycle->run_id(), lifecycle->session_id(), point, std::nullopt};
    auto racing = race_hook(registration, std::move(context), cancel);
    HookEnd end = co_await std::move(racing);
    if (cancel.is_cancelled() || std::holds_alternative<HookCancelled>(end)) co_return LifecycleCancelled{};

    std::optional<LifecycleFault> fault;
    if (std::holds_alternative<HookTimedOut>(end)) {
      fault = LifecycleFault{registration.id,
                             fmt::format("hook exceeded its {} budget",
                                         agent_runtime::format_hook_budget(registration.timeout)),
                             "hook_timeout", false};
    } else if (std::holds_alternative<HookPanicked>(end)) {
      fault = LifecycleFault{registration.id, "lifecycle hook future panicked", "hook_panicked", true};
    } else {
      auto& result = std::get<LifecycleHookResult>(end);
      if (!result) {
        fault = LifecycleFault{registration.id, result.error().message, result.error().code,
                               result.error().code == "hook_panicked"};
      } else if (!allowed(registration, result->kind)) {
        fault = LifecycleFault{
            registration.id,
            fmt::format("hook is not allowed to perform {}",
                        lifecycle_authority_name(static_cast<std::uint8_t>(result->kind))),
            "hook_authority_violation", false};
      } else if (result->kind == LifecycleDecision::Kind::Contribute) {
        completed.contributors.push_back(registration.id);
      } else if (result->kind == LifecycleDecision::Kind::Reject) {
        co_return LifecycleRejected{registration.id, result->reason, result->code};
      }
    }
    if (fault) {
      if (registration.abort_on_failure) co_return LifecycleFailed{std::move(*fault)};
      completed.faults.push_back(std::move(*fault));
    }
  }
  co_return completed;
}

boost::asio::awaitable<void> dispatch_lifecycle_point(std::shared_ptr<RunLifecycle> lifecycle,
                                                      util::CancellationToken cancel, LifecyclePoint point) {
  auto running = run_lifecycle_point(std::move(lifecycle), std::move(cancel), point);
  LifecycleDispatchOutcome outcome = co_await std::move(running);
  run_lifecycle_detail::log_outcome(outcome);
}

boost::asio::awaitable<void> dispose_run_lifecycle(std::shared_ptr<RunLifecycle> lifecycle) {
  if (!lifecycle->claim_disposed()) co_return;
  auto dispatching = dispatch_lifecycle_point(lifecycle, util::CancellationToken{}, LifecyclePoint::run_disposed);
  co_await std::move(dispatching);
  for (std::uint8_t i = 0; i < 13; ++i) {
    const std::string id =
        std::string(run_lifecycle_detail::kAuditPrefix) + std::string(lifecycle_point_name(static_cast<LifecyclePoint>(i)));
    if (!check_stable_id(id, "lifecycle hook id")) std::terminate();
    lifecycle->remove(id);
  }
}

boost::asio::awaitable<void> poll_lifecycle_hook_point(std::shared_ptr<RunLifecycle> lifecycle, LifecyclePoint point) {
  if (!lifecycle || lifecycle->disposed()) co_return;
  if (point == LifecyclePoint::run_disposed) {
    auto disposing = dispose_run_lifecycle(std::move(lifecycle));
    co_await std::move(disposing);
    co_return;
  }
  if (point == LifecyclePoint::run_created && !lifecycle->claim_created()) co_return;
  auto dispatching = dispatch_lifecycle_point(std::move(lifecycle), util::CancellationToken{}, point);
  co_await std::move(dispatching);
}

boost::asio::awaitable<LifecycleHookResult> RunAuditHook::on_point(LifecycleContext context) {
  record_observer_audit(context.run_id, std::nullopt, context.point);
  co_return LifecycleDecision{};
}

void record_observer_audit(std::string_view run_id, std::optional<std::string_view> tool_call_id,
                           LifecyclePoint point) {
  agent_core::RuntimeObservation observation;
  observation.first_id = std::string(run_id);
  observation.second_id = std::string(tool_call_id.value_or(""));
  observation.kind = std::string(lifecycle_point_name(point));
  observation.payload = nlohmann::ordered_json{{"observerOnly", true}};
  observation.flag = point != LifecyclePoint::request_error;
  agent_core::dispatch_runtime_observation(std::move(observation));
}

namespace run_lifecycle_detail {

// The audit of a tool point; a request without the tool's name has no facts to record.
boost::asio::awaitable<agent_runtime::LifecycleEffect> tool_audit(const agent_runtime::LifecycleRequest& request,
                                                                  agent_runtime::AuthorizationLevel) {
  if (request.subject.empty()) {
    util::logger("hadrel_agent_runtime::lifecycle")
        ->warn("run lifecycle observer {} failed (tool_context_missing): tool audit requires typed facts",
               request.point == LifecyclePoint::tool_pre_execute ? "tool-audit.pre" : "tool-audit.post");
    co_return agent_runtime::LifecycleEffect::observe();
  }
  const nlohmann::json* payload = request.payload ? &*request.payload : nullptr;
  agent_core::RuntimeObservation observation;
  observation.first_id = request.run_id;
  observation.second_id = payload && payload->contains("toolCallId") && (*payload)["toolCallId"].is_string()
                              ? (*payload)["toolCallId"].get<std::string>()
                              : std::string();
  observation.kind = std::string(lifecycle_point_name(request.point));
  observation.payload = nlohmann::ordered_json{{"tool", request.subject}};
  observation.flag = !(payload && payload->value("failed", false));
  agent_core::dispatch_runtime_observation(std::move(observation));
  co_return agent_runtime::LifecycleEffect::observe();
}

}  // namespace run_lifecycle_detail

std::expected<std::shared_ptr<agent_runtime::LifecycleHookRegistry>, InvalidStableId> build_tool_lifecycle(
    std::string_view run_id, std::string_view) {
  if (auto checked = check_stable_id(run_id, "run id"); !checked) return std::unexpected(checked.error());
  auto registry = std::make_shared<agent_runtime::LifecycleHookRegistry>();
  for (const auto& [id, point] : {std::pair{"tool-audit.pre", LifecyclePoint::tool_pre_execute},
                                  std::pair{"tool-audit.post", LifecyclePoint::tool_post_execute}}) {
    agent_runtime::LifecycleHookRegistration registration;
    registration.hook_id = id;
    registration.point = point;
    registration.budget = kObserverHookTimeout;
    registration.handler = run_lifecycle_detail::tool_audit;
    registration.completes_at_once = true;
    if (!registry->register_hook(std::move(registration))) {
      util::logger("hadrel_agent_runtime::lifecycle")->critical("static lifecycle id");
      std::terminate();
    }
  }
  return registry;
}

void register_run_audit_hooks(RunLifecycle& lifecycle) {
  auto hook = std::make_shared<RunAuditHook>();
  for (std::uint8_t i = 0; i < 13; ++i) {
    const auto point = static_cast<LifecyclePoint>(i);
    if (point == LifecyclePoint::tool_pre_execute || point == LifecyclePoint::tool_post_execute) continue;
    auto id = LifecycleHookId::create(std::string(run_lifecycle_detail::kAuditPrefix) +
                                      std::string(lifecycle_point_name(point)));
    if (!id) {
      util::logger("hadrel_agent_runtime::lifecycle")->critical("unique lifecycle event {}", id.error());
      std::terminate();
    }
    LifecycleRegistration registration;
    registration.point = point;
    registration.hook = hook;
    auto registered = lifecycle.register_hook(std::move(*id), std::move(registration));
    if (!registered) {
      util::logger("hadrel_agent_runtime::lifecycle")
          ->critical("unique lifecycle event {}", agent_setup::lifecycle_registry_error_debug(registered.error()));
      std::terminate();
    }
  }
}

std::shared_ptr<RunLifecycle> make_run_lifecycle(std::string_view run_id, std::string session_id) {
  auto created = RunLifecycle::create(run_id, std::move(session_id));
  if (!created) return nullptr;
  register_run_audit_hooks(**created);
  return std::move(*created);
}

}  // namespace hadrel::app::agent_loop
