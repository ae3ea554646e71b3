// Where the executables of the managed runtimes are, and the environment that
// commands get for them. Provisioned runtimes under the runtime root are not
// part of this build: the default resolver knows the environment overrides
// (`HADREL_PYTHON`, `HADREL_NODE`, `HADREL_UV`, `HADREL_PANDOC`,
// `HADREL_FFMPEG`) and the programs of the system, and a registered root adds
// nothing to what it finds.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hadrel::runtime {

using RuntimeRoot = std::optional<std::filesystem::path>;

enum class RuntimeProgram {
  managed_python,  // the interpreter of the provisioned Python runtime only
  python,
  uv,
  node,
  pandoc,
  ffmpeg,
  ffprobe,
  chromium,
  headless_shell,
};

// Finds the executable of a runtime program. Implementations are safe for
// concurrent use and never fail: none means not found.
class RuntimeResolver {
 public:
  virtual ~RuntimeResolver() = default;
  virtual std::optional<std::filesystem::path> resolve(RuntimeProgram program, const RuntimeRoot& root) const = 0;
};

// This build's resolver. Python, uv, pandoc and ffmpeg: the override, then the
// absolute entries of the system's PATH ("python3", then "python", for Python). Node: the override
// only. ffprobe: beside the ffmpeg override, then PATH. The provisioned-only
// programs (managed Python, Chromium, the headless shell): none.
class DefaultRuntimeResolver final : public RuntimeResolver {
 public:
  std::optional<std::filesystem::path> resolve(RuntimeProgram program, const RuntimeRoot& root) const override;
};

// Replaces the process-wide resolver and returns the one it replaced; a null
// resolver restores the default. Safe for concurrent use.
std::shared_ptr<const RuntimeResolver> install_runtime_resolver(std::shared_ptr<const RuntimeResolver> resolver);

std::optional<std::filesystem::path> resolve_runtime_program(RuntimeProgram program, const RuntimeRoot& root);

// The runtime root registered for this process, if any.
RuntimeRoot registered_runtime_root();
// Registers `dir` as the provisioned runtime root; the first registration of
// the process stays. No provisioning runs in this build.
void set_provisioned_runtime_root(const std::filesystem::path& dir);

// The variables a command gets for the managed runtimes, in order: PATH (ours
// with the directories of resolved runtimes that it lacks in front; only when
// it lacks one), `PYTHONNOUSERSITE`, `PYTHONHOME` (only for a managed Python
// with a lib directory), the Python I/O variables, and the runtime variables
// (`HADREL_PYTHON_BIN`, `PYTHON_BIN`, ...) of the runtimes that resolve.
std::vector<std::pair<std::string, std::string>> managed_runtime_env();

// A browser executable the runtime catalogue offers.
struct BrowserCandidate {
  std::filesystem::path path;
  std::string label;
  std::string kind;  // "chrome", "edge", "chromium", ...
};

// The candidate browsers, best first. The browser catalogue is not part of
// this build: none.
std::vector<BrowserCandidate> discover_browsers(const RuntimeRoot& root);
bool browser_usable(const std::filesystem::path& path);

}  // namespace hadrel::runtime
