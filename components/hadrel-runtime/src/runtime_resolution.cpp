#include <hadrel_runtime/runtime_resolution.hpp>

#include <array>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include <hadrel_util/process_runner.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::runtime {

namespace runtime_resolution_detail {

namespace fs = std::filesystem;

std::optional<fs::path> regular_file(const fs::path& path) {
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::optional<fs::path> env_override(const char* name) {
  const auto value = util::env_var(name);
  if (!value || util::is_blank(*value)) return std::nullopt;
  return regular_file(fs::path(std::string(util::trim_unicode(*value))));
}

// Only absolute PATH entries: a relative one would make the core's working directory choose the runtime.
std::optional<fs::path> on_path(std::string_view name) {
  if (auto found = util::find_program_on_path(name, true)) return fs::path(*found);
  return std::nullopt;
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// The first executable of `layouts` under `root`.
std::optional<fs::path> inside_root(const RuntimeRoot& root, std::initializer_list<std::string_view> layouts) {
  if (!root) return std::nullopt;
  for (const std::string_view layout : layouts) {
    fs::path candidate = *root / std::string(layout);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// The override, then the bundled and the provisioned root.
std::optional<fs::path> managed(const char* variable, const RuntimeRoot& provisioned,
                                std::initializer_list<std::string_view> layouts) {
  if (variable != nullptr) {
    if (auto found = env_override(variable)) return found;
  }
  if (auto found = inside_root(bundled_runtime_root(), layouts)) return found;
  return inside_root(provisioned, layouts);
}

// A Chromium build below the browser runtime directory of `root`: the full
// browser, or with `headless_only` the headless shell.
std::optional<fs::path> chromium_in(const RuntimeRoot& root, bool headless_only) {
  if (!root) return std::nullopt;
  const fs::path dir = *root / "playwright-chromium";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  std::optional<fs::path> full;
  std::optional<fs::path> headless;
  auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it.depth() > 4) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string name = it->path().filename().string();
    if (!is_executable_file(it->path())) continue;
    if (!full && (name == "chrome" || name == "chromium")) full = it->path();
    if (!headless && name == "chrome-headless-shell") headless = it->path();
  }
  return headless_only ? headless : full;
}

std::optional<fs::path> python_in_roots(const char* variable, const RuntimeRoot& provisioned) {
  return managed(variable, provisioned, {"python/bin/python3", "python/python/bin/python3"});
}

struct ResolverSlot {
  std::mutex mutex;
  std::shared_ptr<const RuntimeResolver> resolver;
  RuntimeRoot root;
  RuntimeRoot bundled;
};

ResolverSlot& slot() {
  static ResolverSlot instance;
  return instance;
}

std::shared_ptr<const RuntimeResolver> current_resolver() {
  static const auto fallback = std::make_shared<const DefaultRuntimeResolver>();
  ResolverSlot& s = slot();
  std::lock_guard lock(s.mutex);
  return s.resolver ? s.resolver : fallback;
}

void append_path_dir(std::vector<std::string>& dirs, const std::string& path_env, const fs::path& executable) {
  const std::string dir = executable.parent_path().string();
  if (dir.empty()) return;
  for (const std::string& known : dirs) {
    if (known == dir) return;
  }
  std::string_view rest = path_env;
  while (true) {
    const std::size_t colon = rest.find(':');
    if (rest.substr(0, colon) == dir) return;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  dirs.push_back(dir);
}

}  // namespace runtime_resolution_detail

std::optional<std::filesystem::path> DefaultRuntimeResolver::resolve(RuntimeProgram program, const RuntimeRoot& root) const {
  using namespace runtime_resolution_detail;
  switch (program) {
    case RuntimeProgram::managed_python:
      return python_in_roots(nullptr, root);
    case RuntimeProgram::python:
      if (auto found = python_in_roots("HADREL_PYTHON", root)) return found;
      if (auto found = on_path("python3")) return found;
      return on_path("python");
    case RuntimeProgram::uv:
      if (auto found = managed("HADREL_UV", root, {"uv/uv"})) return found;
      return on_path("uv");
    case RuntimeProgram::node:
      return managed("HADREL_NODE", root, {"node/bin/node"});
    case RuntimeProgram::pandoc:
      if (auto found = managed("HADREL_PANDOC", root, {"pandoc/pandoc", "pandoc/bin/pandoc"})) return found;
      return on_path("pandoc");
    case RuntimeProgram::ffmpeg:
      if (auto found = managed("HADREL_FFMPEG", root, {"ffmpeg/ffmpeg", "ffmpeg/bin/ffmpeg"})) return found;
      return on_path("ffmpeg");
    case RuntimeProgram::ffprobe:
      if (auto ffmpeg = managed("HADREL_FFMPEG", root, {"ffmpeg/ffmpeg", "ffmpeg/bin/ffmpeg"})) {
        if (auto found = regular_file(ffmpeg->parent_path() / "ffprobe")) return found;
      }
      return on_path("ffprobe");
    case RuntimeProgram::chromium:
      if (auto found = env_override("HADREL_CHROMIUM")) return found;
      if (auto found = chromium_in(bundled_runtime_root(), false)) return found;
      return chromium_in(root, false);
    case RuntimeProgram::headless_shell:
      if (auto found = chromium_in(bundled_runtime_root(), true)) return found;
      return chromium_in(root, true);
  }
  return std::nullopt;
}

std::shared_ptr<const RuntimeResolver> install_runtime_resolver(std::shared_ptr<const RuntimeResolver> resolver) {
  auto& s = runtime_resolution_detail::slot();
  std::lock_guard lock(s.mutex);
  std::swap(s.resolver, resolver);
  return resolver;
}

std::optional<std::filesystem::path> resolve_runtime_program(RuntimeProgram program, const RuntimeRoot& root) {
  return runtime_resolution_detail::current_resolver()->resolve(program, root);
}

RuntimeRoot registered_runtime_root() {
  auto& s = runtime_resolution_detail::slot();
  std::lock_guard lock(s.mutex);
  return s.root;
}

void set_provisioned_runtime_root(const std::filesystem::path& dir) {
  auto& s = runtime_resolution_detail::slot();
  std::lock_guard lock(s.mutex);
  if (!s.root) s.root = dir;
}

void register_bundled_runtime_root(std::filesystem::path dir) {
  auto& s = runtime_resolution_detail::slot();
  std::lock_guard lock(s.mutex);
  if (!s.bundled) s.bundled = std::move(dir);
}

RuntimeRoot bundled_runtime_root() {
  auto& s = runtime_resolution_detail::slot();
  std::lock_guard lock(s.mutex);
  return s.bundled;
}

std::vector<std::pair<std::string, std::string>> managed_runtime_env() {
  using namespace runtime_resolution_detail;
  const RuntimeRoot root = registered_runtime_root();
  const auto managed_python = resolve_runtime_program(RuntimeProgram::managed_python, root);
  const auto python = managed_python ? managed_python : resolve_runtime_program(RuntimeProgram::python, root);
  struct Variable {
    std::optional<fs::path> executable;
    std::string_view long_name;
    std::string_view short_name;
  };
  const std::array<Variable, 7> variables = {{
      {python, "HADREL_PYTHON_BIN", "PYTHON_BIN"},
      {resolve_runtime_program(RuntimeProgram::node, root), "HADREL_NODE_BIN", "NODE_BIN"},
      {resolve_runtime_program(RuntimeProgram::uv, root), "HADREL_UV_BIN", "UV_BIN"},
      {resolve_runtime_program(RuntimeProgram::pandoc, root), "HADREL_PANDOC_BIN", "PANDOC_BIN"},
      {resolve_runtime_program(RuntimeProgram::ffmpeg, root), "HADREL_FFMPEG_BIN", "FFMPEG_BIN"},
      {resolve_runtime_program(RuntimeProgram::ffprobe, root), "HADREL_FFPROBE_BIN", "FFPROBE_BIN"},
      {resolve_runtime_program(RuntimeProgram::chromium, root), "HADREL_CHROMIUM_BIN", "CHROMIUM_BIN"},
  }};
  std::vector<std::pair<std::string, std::string>> env;
  const std::string path_env = util::env_var("PATH").value_or("");
  std::vector<std::string> dirs;
  for (const Variable& v : variables) {
    if (v.executable) append_path_dir(dirs, path_env, *v.executable);
  }
  if (!dirs.empty()) {
    std::string value;
    for (const std::string& dir : dirs) value += dir + ":";
    value += path_env;
    if (path_env.empty()) value.pop_back();
    env.emplace_back("PATH", std::move(value));
  }
  env.emplace_back("PYTHONNOUSERSITE", "1");
  if (managed_python) {
    const fs::path home = managed_python->parent_path().parent_path();
    std::error_code ec;
    if (!home.empty() && fs::is_directory(home / "lib", ec)) env.emplace_back("PYTHONHOME", home.string());
  }
  env.emplace_back("PYTHONIOENCODING", "utf-8");
  env.emplace_back("PYTHONUTF8", "1");
  env.emplace_back("PYTHONUNBUFFERED", "1");
  for (const Variable& v : variables) {
    if (!v.executable) continue;
    env.emplace_back(v.long_name, v.executable->string());
    env.emplace_back(v.short_name, v.executable->string());
  }
  return env;
}

std::vector<BrowserCandidate> discover_browsers(const RuntimeRoot& root) {
  using namespace runtime_resolution_detail;
  std::vector<BrowserCandidate> found;
  if (auto chromium = resolve_runtime_program(RuntimeProgram::chromium, root)) {
    found.push_back({*chromium, "Chromium", "chromium"});
  }
  struct SystemBrowser {
    std::string_view name;
    std::string_view label;
    std::string_view kind;
  };
  constexpr SystemBrowser kSystemBrowsers[] = {
      {"google-chrome", "Google Chrome", "chrome"},
      {"google-chrome-stable", "Google Chrome", "chrome"},
      {"microsoft-edge", "Microsoft Edge", "edge"},
      {"microsoft-edge-stable", "Microsoft Edge", "edge"},
  };
  for (const SystemBrowser& browser : kSystemBrowsers) {
    if (auto path = on_path(browser.name)) found.push_back({*path, std::string(browser.label), std::string(browser.kind)});
  }
  return found;
}

bool browser_usable(const std::filesystem::path& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

bool system_browser_present() {
  for (const BrowserCandidate& browser : discover_browsers(registered_runtime_root())) {
    if ((browser.kind == "chrome" || browser.kind == "edge") && browser_usable(browser.path)) return true;
  }
  return false;
}

}  // namespace hadrel::runtime
