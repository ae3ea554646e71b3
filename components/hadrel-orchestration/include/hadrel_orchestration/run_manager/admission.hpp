// Admission of queued runs: bounded waiting per process and per tenant,
// bounded execution per process and per tenant, and one exclusive slot. The
// permit a run receives gives everything back when its last reference goes.
#pragma once

#include <hadrel_util/cancellation_token.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace hadrel::util {
class AsyncSemaphore;
}  // namespace hadrel::util

namespace hadrel::orchestration {

struct AdmissionConfig {
  std::size_t global_running_limit = 10;     // admitted at once in the process (executing or waiting)
  std::size_t tenant_running_limit = 10;     // executing at once per tenant
  std::size_t exclusive_running_limit = 1;   // exclusive runs admitted at once
  std::size_t process_queue_capacity = 100;  // waiting for admission in the process
  std::size_t tenant_queue_capacity = 20;    // waiting for admission per tenant
};

// Refusal codes; each is also the failure message of the refused run.
inline constexpr std::string_view kProcessQueueFull = "process_queue_full";
inline constexpr std::string_view kTenantQueueFull = "tenant_queue_full";
inline constexpr std::string_view kRunCancelledRefusal = "run_cancelled";
inline constexpr std::string_view kSupervisorShutdownRefusal = "supervisor_shutdown";

// Bookkeeping of the controller; only the queued counts take part in decisions.
struct AdmissionCounts {
  std::uint64_t process_running = 0;
  std::uint64_t process_queued = 0;
  std::uint64_t exclusive_running = 0;
  std::uint64_t tenant_running = 0;  // of the tenant asked about
  std::uint64_t tenant_queued = 0;   // of the tenant asked about
};

class RunAdmissionController;

// Held by the run's worker, its lane record and its completion. Safe for
// concurrent use.
class RunAdmissionPermit {
 public:
  ~RunAdmissionPermit();
  RunAdmissionPermit(const RunAdmissionPermit&) = delete;
  RunAdmissionPermit& operator=(const RunAdmissionPermit&) = delete;

  const std::string& tenant_key() const noexcept { return tenant_key_; }
  bool exclusive() const noexcept;
  bool holds_running_slot() const;
  // Time spent executing, up to the last release of the running slot.
  std::chrono::nanoseconds accumulated_running_time() const;

  struct Parts;

 private:
  friend class RunAdmissionController;
  friend void release_running_slot(RunAdmissionPermit& permit);
  RunAdmissionPermit(std::string tenant_key, std::shared_ptr<RunAdmissionController> controller,
                     std::unique_ptr<Parts> parts);
  std::string tenant_key_;
  std::shared_ptr<RunAdmissionController> controller_;
  std::unique_ptr<Parts> parts_;
};

// Gives the tenant permit back early (a run that stops executing without
// ending); does nothing the second time.
void release_running_slot(RunAdmissionPermit& permit);

// Safe for concurrent use.
class RunAdmissionController : public std::enable_shared_from_this<RunAdmissionController> {
 public:
  static std::shared_ptr<RunAdmissionController> create(AdmissionConfig config = {});
  // The controller of the process, created with the fixed defaults on first use.
  static std::shared_ptr<RunAdmissionController> process_controller();

  ~RunAdmissionController();

  // Waits for a permit, refused with one of the codes above. Abandoning the
  // wait gives back the reservation and every permit acquired so far.
  boost::asio::awaitable<std::expected<std::shared_ptr<RunAdmissionPermit>, std::string>> admit_run(
      std::string tenant_key, bool exclusive, util::CancellationToken run_cancel, util::CancellationToken shutdown);

  AdmissionCounts counts(const std::string& tenant_key) const;
  const AdmissionConfig& config() const noexcept { return config_; }

 private:
  friend class RunAdmissionPermit;
  friend void release_running_slot(RunAdmissionPermit& permit);
  struct Ticket;
  struct TenantEntry {
    std::uint64_t running = 0;
    std::uint64_t queued = 0;
  };

  explicit RunAdmissionController(AdmissionConfig config);
  std::expected<void, std::string> reserve(const std::string& tenant_key);
  void unreserve(const std::string& tenant_key);
  void promote(const std::string& tenant_key, bool exclusive);
  void release_counts(const std::string& tenant_key, bool had_tenant_permit, bool exclusive);
  void lower_process_running();
  std::shared_ptr<util::AsyncSemaphore> tenant_semaphore(const std::string& tenant_key);
  boost::asio::awaitable<std::expected<std::shared_ptr<RunAdmissionPermit>, std::string>> admit_proper(
      std::string tenant_key, bool exclusive);

  AdmissionConfig config_;
  std::shared_ptr<util::AsyncSemaphore> global_;
  std::shared_ptr<util::AsyncSemaphore> exclusive_;
  mutable std::mutex semaphores_mutex_;
  std::map<std::string, std::shared_ptr<util::AsyncSemaphore>> tenant_semaphores_;  // guarded
  // Never taken while semaphores_mutex_ is held.
  mutable std::mutex counts_mutex_;
  std::map<std::string, TenantEntry> tenants_;  // guarded by counts_mutex_
  std::uint64_t process_running_ = 0;           // guarded by counts_mutex_
  std::uint64_t process_queued_ = 0;            // guarded by counts_mutex_
  std::uint64_t exclusive_running_ = 0;         // guarded by counts_mutex_
};

}  // namespace hadrel::orchestration
