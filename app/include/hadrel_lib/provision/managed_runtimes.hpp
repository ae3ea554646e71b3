// The provisioning of the managed runtimes (Python, Node, uv, pandoc, ffmpeg,
// Chromium) as the shell tool uses it: its single permit, its progress,
// starting a provisioning and registering the provisioned root. Where a
// runtime's executable is and what environment its child gets belong to the
// runtime resolution (hadrel_runtime); the keyed helpers below answer through it.
//
// This build downloads nothing: the provisioning of a runtime that does not
// resolve answers NOT_AVAILABLE_IN_BUILD, and one that resolves is ready as
// soon as its step has run.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace hadrel::app::provision {

// Success, or the provisioning's error text.
using ProvisionResult = std::optional<std::string>;

// Safe for concurrent use.
class ManagedRuntimes {
 public:
  virtual ~ManagedRuntimes() = default;
  // The provisioning's single permit is taken right now.
  virtual bool provision_busy() const = 0;
  // The provisioning progress entries in their JSON form.
  virtual nlohmann::json provision_progress() const = 0;
  // Starts provisioning `key` ("python", "node", "uv", "pandoc", "ffmpeg",
  // "playwright-chromium") under `data_dir`'s runtime root; the future
  // completes when it ends. Dropping the future does not stop it.
  virtual std::shared_future<ProvisionResult> ensure(const std::filesystem::path& data_dir, std::string_view key) = 0;
  // Registers `data_dir`/"runtimes" as the provisioned root (the first one stays).
  virtual void register_runtime_root(const std::filesystem::path& data_dir) = 0;
};

// The process-wide service, held for the caller's use.
std::shared_ptr<ManagedRuntimes> managed_runtimes();
// Replaces the service; the previous one is returned.
std::shared_ptr<ManagedRuntimes> install_managed_runtimes(std::shared_ptr<ManagedRuntimes> runtimes);

// One provisioning of a key under a data directory, run while the permit is held.
using ProvisionStep = std::function<ProvisionResult(const std::filesystem::path& data_dir, std::string_view key)>;

// The service of this build: each provisioning runs `step` on a thread of its
// own, one at a time. The default step downloads nothing: it answers success
// when the key resolves and NOT_AVAILABLE_IN_BUILD otherwise.
std::shared_ptr<ManagedRuntimes> make_local_managed_runtimes(ProvisionStep step = {});

// The message of a provisioning that this build cannot do.
std::string provisioning_not_in_build(std::string_view key);

// The key resolves, or for "playwright-chromium" a system Chrome or Edge serves.
bool managed_runtime_available(std::string_view key);
// The interpreter of the managed Python runtime (never the system's).
std::optional<std::filesystem::path> resolve_managed_python();
bool provision_busy();

// `env` with the managed runtime variables set over it (a later entry of the
// same name replaces an earlier one).
void apply_managed_runtime_env(std::vector<std::pair<std::string, std::optional<std::string>>>& env);

}  // namespace hadrel::app::provision
