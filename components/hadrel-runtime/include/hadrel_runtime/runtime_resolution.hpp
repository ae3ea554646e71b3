// Where the executables of the managed runtimes are, and the environment that
// commands get for them: the one resolution of runtime programs that the shell
// policy, the runtime preparation and the dependency repair share. The default
// resolver looks at the environment overrides (`HADREL_PYTHON`, `HADREL_NODE`,
// `HADREL_UV`, `HADREL_PANDOC`, `HADREL_FFMPEG`, `HADREL_CHROMIUM`), the
// bundled root shipped beside the core, the provisioned root under the data
// directory and, for some programs, the system.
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
  managed_python,  // the interpreter under the bundled or provisioned root only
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

// This build's resolver; `root` is the provisioned root. Python, uv, pandoc
// and ffmpeg: the override, the bundled root, the provisioned root, then the
// absolute entries of the system's PATH ("python3", then "python", for
// Python). Node: the override and the two roots, never the system. The managed
// Python: the two roots only. ffprobe: beside a managed ffmpeg, then PATH.
// Chromium and the headless shell: the `HADREL_CHROMIUM` override (Chromium
// only), then a browser build under "playwright-chromium" of either root.
class DefaultRuntimeResolver final : public RuntimeResolver {
 public:
  std::optional<std::filesystem::path> resolve(RuntimeProgram program, const RuntimeRoot& root) const override;
};

// Replaces the process-wide resolver and returns the one it replaced; a null
// resolver restores the default. Safe for concurrent use.
std::shared_ptr<const RuntimeResolver> install_runtime_resolver(std::shared_ptr<const RuntimeResolver> resolver);

std::optional<std::filesystem::path> resolve_runtime_program(RuntimeProgram program, const RuntimeRoot& root);

// The provisioned runtime root registered for this process, if any.
RuntimeRoot registered_runtime_root();
// Registers `dir` as the provisioned runtime root; the first registration of
// the process stays.
void set_provisioned_runtime_root(const std::filesystem::path& dir);

// The root of the runtimes shipped beside the core (the resource directory),
// registered at start; the first registration stays.
void register_bundled_runtime_root(std::filesystem::path dir);
RuntimeRoot bundled_runtime_root();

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

// The candidate browsers, best first: the managed Chromium, then the Chrome
// and Edge of the system (found on PATH).
std::vector<BrowserCandidate> discover_browsers(const RuntimeRoot& root);
bool browser_usable(const std::filesystem::path& path);

// A Chrome or Edge of the system is there to serve browser automation.
bool system_browser_present();

}  // namespace hadrel::runtime
