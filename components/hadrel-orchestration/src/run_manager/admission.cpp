#include <hadrel_orchestration/run_manager/admission.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <limits>

#include <hadrel_util/async_semaphore.hpp>

namespace hadrel::orchestration {

using util::AsyncSemaphore;

struct RunAdmissionPermit::Parts {
  AsyncSemaphore::Permit global;
  std::optional<AsyncSemaphore::Permit> exclusive;
  mutable std::mutex tenant_mutex;
  std::optional<AsyncSemaphore::Permit> tenant;  // guarded by tenant_mutex
  mutable std::mutex since_mutex;
  std::optional<std::chrono::steady_clock::time_point> running_since;  // guarded by since_mutex
  mutable std::mutex accumulated_mutex;
  std::chrono::nanoseconds accumulated{0};  // guarded by accumulated_mutex
};

// The reservation of a run that waits for its permits; dropped while counted
// it gives the queued counts back.
struct RunAdmissionController::Ticket {
  std::shared_ptr<RunAdmissionController> controller;
  std::string tenant_key;
  bool counted = true;

  Ticket(std::shared_ptr<RunAdmissionController> c, std::string key)
      : controller(std::move(c)), tenant_key(std::move(key)) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() {
    if (counted) controller->unreserve(tenant_key);
  }
};

namespace admission_detail {

std::uint64_t saturating_dec(std::uint64_t v) { return v == 0 ? 0 : v - 1; }

std::size_t at_least_one(std::size_t v) { return std::max<std::size_t>(v, 1); }

}  // namespace admission_detail

using admission_detail::at_least_one;
using admission_detail::saturating_dec;

RunAdmissionPermit::RunAdmissionPermit(std::string tenant_key, std::shared_ptr<RunAdmissionController> controller,
                                       std::unique_ptr<Parts> parts)
    : tenant_key_(std::move(tenant_key)), controller_(std::move(controller)), parts_(std::move(parts)) {}

RunAdmissionPermit::~RunAdmissionPermit() {
  if (!parts_) return;
  std::optional<AsyncSemaphore::Permit> tenant;
  {
    std::lock_guard lock(parts_->tenant_mutex);
    tenant = std::exchange(parts_->tenant, std::nullopt);
  }
  const bool had_tenant = tenant.has_value();
  tenant.reset();  // back to the tenant semaphore first
  if (controller_) controller_->release_counts(tenant_key_, had_tenant, parts_->exclusive.has_value());
  parts_->global.reset();
  parts_->exclusive.reset();
}

bool RunAdmissionPermit::exclusive() const noexcept { return parts_->exclusive.has_value(); }

bool RunAdmissionPermit::holds_running_slot() const {
  std::lock_guard lock(parts_->tenant_mutex);
  return parts_->tenant.has_value();
}

std::chrono::nanoseconds RunAdmissionPermit::accumulated_running_time() const {
  std::lock_guard lock(parts_->accumulated_mutex);
  return parts_->accumulated;
}

void release_running_slot(RunAdmissionPermit& permit) {
  auto& parts = *permit.parts_;
  std::optional<AsyncSemaphore::Permit> tenant;
  {
    std::lock_guard lock(parts.tenant_mutex);
    tenant = std::exchange(parts.tenant, std::nullopt);
  }
  if (!tenant) return;
  tenant.reset();
  std::optional<std::chrono::steady_clock::time_point> since;
  {
    std::lock_guard lock(parts.since_mutex);
    since = std::exchange(parts.running_since, std::nullopt);
  }
  if (since) {
    const auto elapsed = std::chrono::steady_clock::now() - *since;
    std::lock_guard lock(parts.accumulated_mutex);
    const auto room = std::chrono::nanoseconds::max() - parts.accumulated;
    parts.accumulated = elapsed > room ? std::chrono::nanoseconds::max() : parts.accumulated + elapsed;
  }
  if (permit.controller_) permit.controller_->lower_process_running();
}

RunAdmissionController::RunAdmissionController(AdmissionConfig config)
    : config_(config),
      global_(AsyncSemaphore::create(at_least_one(config.global_running_limit))),
      exclusive_(AsyncSemaphore::create(at_least_one(config.exclusive_running_limit))) {}

RunAdmissionController::~RunAdmissionController() = default;

std::shared_ptr<RunAdmissionController> RunAdmissionController::create(AdmissionConfig config) {
  return std::shared_ptr<RunAdmissionController>(new RunAdmissionController(config));
}

std::shared_ptr<RunAdmissionController> RunAdmissionController::process_controller() {
  static const std::shared_ptr<RunAdmissionController> controller = create(AdmissionConfig{});
  return controller;
}

std::expected<void, std::string> RunAdmissionController::reserve(const std::string& tenant_key) {
  std::lock_guard lock(counts_mutex_);
  if (process_queued_ >= config_.process_queue_capacity) return std::unexpected(std::string(kProcessQueueFull));
  TenantEntry& tenant = tenants_[tenant_key];
  if (tenant.queued >= config_.tenant_queue_capacity) return std::unexpected(std::string(kTenantQueueFull));
  ++tenant.queued;
  ++process_queued_;
  return {};
}

void RunAdmissionController::unreserve(const std::string& tenant_key) {
  std::lock_guard lock(counts_mutex_);
  process_queued_ = saturating_dec(process_queued_);
  TenantEntry& tenant = tenants_[tenant_key];
  tenant.queued = saturating_dec(tenant.queued);
}

void RunAdmissionController::promote(const std::string& tenant_key, bool exclusive) {
  std::lock_guard lock(counts_mutex_);
  process_queued_ = saturating_dec(process_queued_);
  TenantEntry& tenant = tenants_[tenant_key];
  tenant.queued = saturating_dec(tenant.queued);
  ++tenant.running;
  ++process_running_;
  if (exclusive) ++exclusive_running_;
}

void RunAdmissionController::release_counts(const std::string& tenant_key, bool had_tenant_permit, bool exclusive) {
  std::lock_guard lock(counts_mutex_);
  if (had_tenant_permit) process_running_ = saturating_dec(process_running_);
  if (exclusive) exclusive_running_ = saturating_dec(exclusive_running_);
  TenantEntry& tenant = tenants_[tenant_key];
  tenant.running = saturating_dec(tenant.running);
}

void RunAdmissionController::lower_process_running() {
  std::lock_guard lock(counts_mutex_);
  process_running_ = saturating_dec(process_running_);
}

std::shared_ptr<AsyncSemaphore> RunAdmissionController::tenant_semaphore(const std::string& tenant_key) {
  std::lock_guard lock(semaphores_mutex_);
  auto& semaphore = tenant_semaphores_[tenant_key];
  if (!semaphore) semaphore = AsyncSemaphore::create(at_least_one(config_.tenant_running_limit));
  return semaphore;
}

AdmissionCounts RunAdmissionController::counts(const std::string& tenant_key) const {
  std::lock_guard lock(counts_mutex_);
  AdmissionCounts c{process_running_, process_queued_, exclusive_running_, 0, 0};
  if (auto it = tenants_.find(tenant_key); it != tenants_.end()) {
    c.tenant_running = it->second.running;
    c.tenant_queued = it->second.queued;
  }
  return c;
}

boost::asio::awaitable<std::expected<std::shared_ptr<RunAdmissionPermit>, std::string>>
RunAdmissionController::admit_proper(std::string tenant_key, bool exclusive) {
  auto self = shared_from_this();
  if (auto reserved = reserve(tenant_key); !reserved) co_return std::unexpected(std::move(reserved.error()));
  Ticket ticket(self, tenant_key);
  // Fixed order: exclusive, tenant, global; each in its semaphore's first-come order.
  std::optional<AsyncSemaphore::Permit> exclusive_permit;
  if (exclusive) exclusive_permit.emplace(co_await exclusive_->acquire());
  auto tenant_sem = tenant_semaphore(tenant_key);
  AsyncSemaphore::Permit tenant_permit = co_await tenant_sem->acquire();
  AsyncSemaphore::Permit global_permit = co_await global_->acquire();
  promote(tenant_key, exclusive);
  ticket.counted = false;
  auto parts = std::make_unique<RunAdmissionPermit::Parts>();
  parts->global = std::move(global_permit);
  parts->exclusive = std::move(exclusive_permit);
  parts->tenant.emplace(std::move(tenant_permit));
  parts->running_since = std::chrono::steady_clock::now();
  co_return std::shared_ptr<RunAdmissionPermit>(
      new RunAdmissionPermit(std::move(tenant_key), std::move(self), std::move(parts)));
}

boost::asio::awaitable<std::expected<std::shared_ptr<RunAdmissionPermit>, std::string>>
RunAdmissionController::admit_run(std::string tenant_key, bool exclusive, util::CancellationToken run_cancel,
                                  util::CancellationToken shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The losers of the race are cancelled and give back whatever they took.
  auto on_shutdown = shutdown.cancelled();
  auto on_cancel = run_cancel.cancelled();
  auto admitted = admit_proper(std::move(tenant_key), exclusive);
  auto race = std::move(on_shutdown) || std::move(on_cancel) || std::move(admitted);
  auto first = co_await std::move(race);
  switch (first.index()) {
    case 0:
      co_return std::unexpected(std::string(kSupervisorShutdownRefusal));
    case 1:
      co_return std::unexpected(std::string(kRunCancelledRefusal));
    default:
      co_return std::move(std::get<2>(first));
  }
}

}  // namespace hadrel::orchestration
