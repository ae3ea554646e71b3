#include <hadrel_lib/provision/managed_runtimes.hpp>

#include <exception>
#include <mutex>
#include <semaphore>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_agent_core/shell/python_isolation.hpp>
#include <hadrel_runtime/runtime_resolution.hpp>

namespace hadrel::app::provision {

namespace managed_runtimes_detail {

namespace fs = std::filesystem;

ProvisionResult provision_nothing(const fs::path&, std::string_view key) {
  if (managed_runtime_available(key)) return std::nullopt;
  return provisioning_not_in_build(key);
}

class LocalManagedRuntimes final : public ManagedRuntimes {
 public:
  explicit LocalManagedRuntimes(ProvisionStep step) : step_(step ? std::move(step) : ProvisionStep(provision_nothing)) {}

  // A permit the probe obtains is given back at once.
  bool provision_busy() const override {
    if (!permit_->try_acquire()) return true;
    permit_->release();
    return false;
  }

  nlohmann::json provision_progress() const override { return nlohmann::json::array(); }

  std::shared_future<ProvisionResult> ensure(const fs::path& data_dir, std::string_view key) override {
    register_runtime_root(data_dir);
    auto done = std::make_shared<std::promise<ProvisionResult>>();
    std::shared_future<ProvisionResult> result = done->get_future().share();
    // The provisioning outlives the caller's wait: a waiter that gives up leaves it running.
    std::thread([permit = permit_, step = step_, data_dir, key = std::string(key), done] {
      permit->acquire();
      ProvisionResult outcome;
      try {
        outcome = step(data_dir, key);
      } catch (const std::exception& e) {
        outcome = fmt::format("runtime provisioning transaction failed: {}", e.what());
      }
      // Given back before the waiters learn the outcome, so none of them finds it still taken.
      permit->release();
      done->set_value(std::move(outcome));
    }).detach();
    return result;
  }

  void register_runtime_root(const fs::path& data_dir) override {
    if (!data_dir.empty()) runtime::set_provisioned_runtime_root(data_dir / "runtimes");
  }

 private:
  ProvisionStep step_;
  std::shared_ptr<std::binary_semaphore> permit_ = std::make_shared<std::binary_semaphore>(1);
};

struct ServiceSlot {
  std::mutex mutex;
  std::shared_ptr<ManagedRuntimes> service = std::make_shared<LocalManagedRuntimes>(ProvisionStep{});
};

ServiceSlot& service_slot() {
  static ServiceSlot slot;
  return slot;
}

}  // namespace managed_runtimes_detail

std::shared_ptr<ManagedRuntimes> managed_runtimes() {
  auto& slot = managed_runtimes_detail::service_slot();
  std::lock_guard lock(slot.mutex);
  return slot.service;
}

std::shared_ptr<ManagedRuntimes> install_managed_runtimes(std::shared_ptr<ManagedRuntimes> runtimes) {
  auto& slot = managed_runtimes_detail::service_slot();
  std::lock_guard lock(slot.mutex);
  std::swap(slot.service, runtimes);
  return runtimes;
}

std::shared_ptr<ManagedRuntimes> make_local_managed_runtimes(ProvisionStep step) {
  return std::make_shared<managed_runtimes_detail::LocalManagedRuntimes>(std::move(step));
}

std::string provisioning_not_in_build(std::string_view key) {
  return fmt::format("NOT_AVAILABLE_IN_BUILD: managed runtime provisioning of {} is not available in this build", key);
}

bool managed_runtime_available(std::string_view key) {
  if (agent_core::resolve_runtime_executable(key)) return true;
  return key == "playwright-chromium" && runtime::system_browser_present();
}

std::optional<std::filesystem::path> resolve_managed_python() {
  return runtime::resolve_runtime_program(runtime::RuntimeProgram::managed_python, runtime::registered_runtime_root());
}

bool provision_busy() { return managed_runtimes()->provision_busy(); }

void apply_managed_runtime_env(std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
  for (auto& [name, value] : runtime::managed_runtime_env()) env.emplace_back(std::move(name), std::move(value));
}

}  // namespace hadrel::app::provision
