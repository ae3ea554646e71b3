// A scripted stand-in for the managed runtimes service: which keys resolve,
// whether provisioning is busy, and what a provisioning answers. Installed
// for one test and removed with it.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_lib/provision/managed_runtimes.hpp>

namespace hadrel::app::shell_tool::test_support {

class FakeManagedRuntimes final : public provision::ManagedRuntimes {
 public:
  std::optional<provision::RuntimeExecutable> resolve(std::string_view key) const override {
    std::lock_guard lock(mutex);
    auto it = resolved.find(std::string(key));
    if (it == resolved.end()) return std::nullopt;
    return it->second;
  }
  bool system_browser_present() const override { return browser; }
  bool provision_busy() const override { return busy; }
  nlohmann::json provision_progress() const override { return nlohmann::json::array({{{"resource", "python"}}}); }
  std::shared_future<provision::ProvisionResult> ensure(const std::filesystem::path&, std::string_view key) override {
    std::lock_guard lock(mutex);
    ensured.emplace_back(key);
    if (auto it = installs.find(std::string(key)); it != installs.end()) resolved[std::string(key)] = it->second;
    if (auto it = pending.find(std::string(key)); it != pending.end()) return it->second;
    std::promise<provision::ProvisionResult> done;
    auto error = errors.find(std::string(key));
    done.set_value(error == errors.end() ? std::nullopt : std::optional<std::string>(error->second));
    return done.get_future().share();
  }
  void register_runtime_root(const std::filesystem::path&) override {
    std::lock_guard lock(mutex);
    ++registrations;
  }
  std::vector<std::pair<std::string, std::string>> runtime_env() const override { return {{"PYTHONNOUSERSITE", "1"}}; }

  mutable std::mutex mutex;
  std::map<std::string, provision::RuntimeExecutable> resolved;
  // Keys that an ensure makes resolvable.
  std::map<std::string, provision::RuntimeExecutable> installs;
  std::map<std::string, std::string> errors;
  std::map<std::string, std::shared_future<provision::ProvisionResult>> pending;
  std::vector<std::string> ensured;
  int registrations = 0;
  bool busy = false;
  bool browser = false;
};

// Installs a fake for the scope of one test.
class ScopedFakeRuntimes {
 public:
  ScopedFakeRuntimes() : fake(std::make_shared<FakeManagedRuntimes>()), previous_(provision::install_managed_runtimes(fake)) {}
  ~ScopedFakeRuntimes() { provision::install_managed_runtimes(previous_); }
  ScopedFakeRuntimes(const ScopedFakeRuntimes&) = delete;
  ScopedFakeRuntimes& operator=(const ScopedFakeRuntimes&) = delete;

  std::shared_ptr<FakeManagedRuntimes> fake;

 private:
  std::shared_ptr<provision::ManagedRuntimes> previous_;
};

}  // namespace hadrel::app::shell_tool::test_support
