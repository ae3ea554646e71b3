// A scripted stand-in for the managed runtimes: which programs resolve (a
// fixed resolver), whether provisioning is busy, and what a provisioning
// answers. Installed for one test and removed with it.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_lib/provision/managed_runtimes.hpp>
#include <hadrel_runtime/fixed_runtime_resolver.hpp>

namespace hadrel::app::shell_tool::test_support {

class FakeManagedRuntimes final : public provision::ManagedRuntimes {
 public:
  explicit FakeManagedRuntimes(runtime::FixedRuntimeResolver& resolver) : resolver_(resolver) {}

  bool provision_busy() const override { return busy; }
  nlohmann::json provision_progress() const override { return nlohmann::json::array({{{"resource", "python"}}}); }
  std::shared_future<provision::ProvisionResult> ensure(const std::filesystem::path&, std::string_view key) override {
    std::lock_guard lock(mutex);
    ensured.emplace_back(key);
    if (auto it = installs.find(std::string(key)); it != installs.end()) resolver_.set(it->second.first, it->second.second);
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

  mutable std::mutex mutex;
  // Keys whose provisioning makes a program resolve.
  std::map<std::string, std::pair<runtime::RuntimeProgram, std::filesystem::path>> installs;
  std::map<std::string, std::string> errors;
  std::map<std::string, std::shared_future<provision::ProvisionResult>> pending;
  std::vector<std::string> ensured;
  int registrations = 0;
  bool busy = false;

 private:
  runtime::FixedRuntimeResolver& resolver_;
};

// Installs a fake for the scope of one test; nothing resolves until the test says so.
class ScopedFakeRuntimes {
 public:
  ScopedFakeRuntimes()
      : resolver_({}),
        fake(std::make_shared<FakeManagedRuntimes>(resolver_.resolver())),
        previous_(provision::install_managed_runtimes(fake)) {}
  ~ScopedFakeRuntimes() { provision::install_managed_runtimes(previous_); }
  ScopedFakeRuntimes(const ScopedFakeRuntimes&) = delete;
  ScopedFakeRuntimes& operator=(const ScopedFakeRuntimes&) = delete;

  void resolve(runtime::RuntimeProgram program, std::filesystem::path path) { resolver_.resolver().set(program, std::move(path)); }
  void resolve_nothing() { resolver_.resolver().clear(); }

 private:
  runtime::ScopedRuntimeResolver resolver_;

 public:
  std::shared_ptr<FakeManagedRuntimes> fake;

 private:
  std::shared_ptr<provision::ManagedRuntimes> previous_;
};

}  // namespace hadrel::app::shell_tool::test_support
