// What the shell tool uses of the managed runtimes (Python, Node, uv, pandoc,
// ffmpeg, Chromium): resolving a runtime key to its executable, the state of
// the provisioning, starting a provisioning and the environment a runtime's
// child gets. One process-wide service; tests install their own.
//
// This build downloads nothing: the provisioning of a runtime that does not
// resolve answers NOT_AVAILABLE_IN_BUILD, and one that resolves is ready at once.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace hadrel::app::provision {

// Where a resolved executable came from: "env", "bundled", "provisioned" or "system".
struct RuntimeExecutable {
  std::filesystem::path path;
  std::string source;
};

// Success, or the provisioning's error text.
using ProvisionResult = std::optional<std::string>;

// Safe for concurrent use.
class ManagedRuntimes {
 public:
  virtual ~ManagedRuntimes() = default;
  // Keys: "python", "node", "npm", "npx", "uv", "pandoc", "ffmpeg", "ffprobe",
  // "chromium", "playwright-chromium", "chrome-headless-shell".
  virtual std::optional<RuntimeExecutable> resolve(std::string_view key) const = 0;
  // A Chrome or Edge of the system can serve browser automation.
  virtual bool system_browser_present() const = 0;
  // The provisioning's single permit is taken right now.
  virtual bool provision_busy() const = 0;
  // The provisioning progress entries in their JSON form.
  virtual nlohmann::json provision_progress() const = 0;
  // Starts provisioning `key` under `data_dir`'s runtime root; the future
  // completes when it ends. Dropping the future does not stop it.
  virtual std::shared_future<ProvisionResult> ensure(const std::filesystem::path& data_dir, std::string_view key) = 0;
  // Registers `data_dir`/"runtimes" as the provisioned root (the first one stays).
  virtual void register_runtime_root(const std::filesystem::path& data_dir) = 0;
  // The variables a child of a managed runtime gets, in order.
  virtual std::vector<std::pair<std::string, std::string>> runtime_env() const = 0;
};

// The process-wide service, held for the caller's use.
std::shared_ptr<ManagedRuntimes> managed_runtimes();
// Replaces the service; the previous one is returned.
std::shared_ptr<ManagedRuntimes> install_managed_runtimes(std::shared_ptr<ManagedRuntimes> runtimes);

// The service of this build: resolution through the override variables
// (`HADREL_PYTHON`, `HADREL_NODE`, ...), the bundled root, the provisioned root
// and the PATH; no download.
std::shared_ptr<ManagedRuntimes> make_local_managed_runtimes();

// The message of a provisioning that this build cannot do.
std::string provisioning_not_in_build(std::string_view key);

bool managed_runtime_available(std::string_view key);
std::optional<std::filesystem::path> resolve_runtime_executable(std::string_view key);
std::optional<RuntimeExecutable> resolve_managed_python();
std::optional<RuntimeExecutable> resolve_node_runtime();
bool provision_busy();

// `env` with the managed runtime variables set over it (a later entry of the
// same name replaces an earlier one).
void apply_managed_runtime_env(std::vector<std::pair<std::string, std::optional<std::string>>>& env);

}  // namespace hadrel::app::provision
