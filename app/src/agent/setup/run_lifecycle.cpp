#include <hadrel_lib/agent/setup/run_lifecycle.hpp>

#include <hadrel_agent_core/context/runtime_observation.hpp>
#include <hadrel_lib/agent/run/params.hpp>
#include <hadrel_lib/agent/setup/run_cells.hpp>

#include <fmt/format.h>

#include <array>
#include <stdexcept>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_setup {

namespace run_lifecycle_detail {

constexpr std::array<LifecycleHookPoint, 11> kAuditedPoints = {
    LifecycleHookPoint::run_created,        LifecycleHookPoint::turn_starting,  LifecycleHookPoint::step_admitting,
    LifecycleHookPoint::request_assembling, LifecycleHookPoint::request_ready,  LifecycleHookPoint::request_error,
    LifecycleHookPoint::step_completed,     LifecycleHookPoint::turn_stopping,  LifecycleHookPoint::turn_completed,
    LifecycleHookPoint::run_idle,           LifecycleHookPoint::run_disposed};

boost::asio::awaitable<agent_runtime::LifecycleEffect> observe_point(std::string run_id, std::string session_id,
                                                                     LifecycleHookPoint point) {
  agent_core::RuntimeObservation observation;
  observation.first_id = std::move(run_id);
  observation.second_id = std::move(session_id);
  observation.kind = std::string(agent_runtime::lifecycle_hook_point_name(point));
  observation.payload = nlohmann::ordered_json{
      {"point", agent_runtime::lifecycle_hook_point_name(point)}, {"observerOnly", true}};
  observation.flag = true;
  agent_core::dispatch_runtime_observation(std::move(observation));
  co_return agent_runtime::LifecycleEffect::observe();
}

}  // namespace run_lifecycle_detail

using namespace run_lifecycle_detail;

RunLifecycleRegistry::RunLifecycleRegistry(std::string run_id, std::string session_id, std::uint64_t first_order)
    : run_id_(std::move(run_id)), session_id_(std::move(session_id)), next_order_(first_order) {}

std::expected<std::uint64_t, LifecycleRegistryError> RunLifecycleRegistry::register_hook(
    LifecycleHookId id, LifecycleHookPoint point, std::chrono::nanoseconds budget,
    agent_runtime::LifecycleHookHandler handler) {
  if (budget.count() <= 0) return std::unexpected(LifecycleRegistryError{ZeroTimeout{std::move(id)}});
  std::lock_guard lock(mutex_);
  for (const auto& hook : hooks_) {
    if (hook.id == id.text()) return std::unexpected(LifecycleRegistryError{DuplicateHookId{std::move(id)}});
  }
  if (next_order_ == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(LifecycleRegistryError{RegistrationOrderExhausted{}});
  }
  const std::uint64_t order = next_order_++;
  hooks_.push_back(Hook{id.text(), point, budget, std::move(handler), order});
  return order;
}

std::vector<std::string> RunLifecycleRegistry::hook_ids(LifecycleHookPoint point) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& hook : hooks_) {
    if (hook.point == point) ids.push_back(hook.id);
  }
  return ids;
}

void RunLifecycleRegistry::remove_run_audit_hooks() {
  std::lock_guard lock(mutex_);
  std::erase_if(hooks_, [](const Hook& hook) { return hook.id.starts_with(kRunAuditPrefix); });
}

boost::asio::awaitable<void> RunLifecycleRegistry::dispatch(LifecycleHookPoint point, util::CancellationToken cancel) {
  // The hooks of the point are copied out so none runs under the lock.
  auto selected = std::make_shared<agent_runtime::LifecycleHookRegistry>();
  bool any = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& hook : hooks_) {
      if (hook.point != point) continue;
      agent_runtime::LifecycleHookRegistration registration;
      registration.hook_id = hook.id;
      registration.point = point;
      registration.budget = hook.budget;
      registration.handler = hook.handler;
      (void)selected->register_hook(std::move(registration));
      any = true;
    }
  }
  if (!any) co_return;
  agent_runtime::LifecycleRequest request;
  request.run_id = run_id_;
  request.session_id = session_id_;
  request.point = point;
  auto dispatching = agent_runtime::dispatch_lifecycle_hooks(*selected, std::move(request), std::move(cancel));
  auto outcome = co_await std::move(dispatching);
  if (const auto* done = std::get_if<agent_runtime::LifecycleCompleted>(&outcome)) {
    agent_runtime::log_lifecycle_faults(done->faults);
  } else if (const auto* failed = std::get_if<agent_runtime::LifecycleFailed>(&outcome)) {
    agent_runtime::log_lifecycle_faults({failed->fault});
  }
}

agent_runtime::LifecycleHookHandler run_audit_observer(std::string run_id, std::string session_id,
                                                       LifecycleHookPoint point) {
  return [run_id = std::move(run_id), session_id = std::move(session_id), point](
             const agent_runtime::LifecycleRequest&, agent_runtime::AuthorizationLevel) {
    return observe_point(run_id, session_id, point);
  };
}

std::shared_ptr<RunLifecycleRegistry> ensure_lifecycle_registry(const agent_run::RunParams& params) {
  return params.cells->lifecycle.with([&](std::shared_ptr<RunLifecycleRegistry>& slot) {
    if (slot) return slot;
    auto registry = std::make_shared<RunLifecycleRegistry>(params.run_id, params.session_id);
    for (LifecycleHookPoint point : kAuditedPoints) {
      auto id = LifecycleHookId::create(fmt::format("{}{}", kRunAuditPrefix, agent_runtime::lifecycle_hook_point_name(point)));
      if (!id) throw std::logic_error("unique lifecycle event " + id.error());
      auto registered = registry->register_hook(*id, point, kRunAuditBudget,
                                                run_audit_observer(params.run_id, params.session_id, point));
      if (!registered) {
        throw std::logic_error("unique lifecycle event " + lifecycle_registry_error_debug(registered.error()));
      }
    }
    slot = registry;
    return registry;
  });
}

boost::asio::awaitable<void> dispose_lifecycle_registry(std::shared_ptr<RunLifecycleRegistry> registry) {
  if (!registry || !registry->mark_disposed()) co_return;
  auto dispatching = registry->dispatch(LifecycleHookPoint::run_disposed, util::CancellationToken{});
  co_await std::move(dispatching);
  registry->remove_run_audit_hooks();
}

boost::asio::awaitable<void> poll_lifecycle_hook_point(std::shared_ptr<RunLifecycleRegistry> registry,
                                                       util::CancellationToken cancel, LifecycleHookPoint point) {
  if (!registry || registry->disposed()) co_return;
  if (point == LifecycleHookPoint::run_disposed) {
    auto disposing = dispose_lifecycle_registry(std::move(registry));
    co_await std::move(disposing);
    co_return;
  }
  if (point == LifecycleHookPoint::run_created) {
    if (!registry->mark_created_fired()) co_return;
    auto dispatching = registry->dispatch(point, util::CancellationToken{});
    co_await std::move(dispatching);
    co_return;
  }
  auto dispatching = registry->dispatch(point, std::move(cancel));
  co_await std::move(dispatching);
}

}  // namespace hadrel::app::agent_setup
#pragma GCC diagnostic pop
