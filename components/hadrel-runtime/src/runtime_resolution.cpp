#include <hadrel_runtime/runtime_resolution.hpp>

#include <array>
#include <mutex>
#include <string_view>
#include <system_error>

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

struct ResolverSlot {
  std::mutex mutex;
  std::shared_ptr<const RuntimeResolver> resolver;
  RuntimeRoot root;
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

std::optional<std::filesystem::path> DefaultRuntimeResolver::resolve(RuntimeProgram program, const RuntimeRoot&) const {
  using namespace runtime_resolution_detail;
  switch (program) {
    case RuntimeProgram::python:
      if (auto found = env_override("HADREL_PYTHON")) return found;
      if (auto found = on_path("python3")) return found;
      return on_path("python");
    case RuntimeProgram::uv:
      if (auto found = env_override("HADREL_UV")) return found;
      return on_path("uv");
    case RuntimeProgram::node:
      return env_override("HADREL_NODE");
    case RuntimeProgram::pandoc:
      if (auto found = env_override("HADREL_PANDOC")) return found;
      return on_path("pandoc");
    case RuntimeProgram::ffmpeg:
      if (auto found = env_override("HADREL_FFMPEG")) return found;
      return on_path("ffmpeg");
    case RuntimeProgram::ffprobe:
      if (auto ffmpeg = env_override("HADREL_FFMPEG")) {
        if (auto found = regular_file(ffmpeg->parent_path() / "ffprobe")) return found;
      }
      return on_path("ffprobe");
    case RuntimeProgram::managed_python:
    case RuntimeProgram::chromium:
    case RuntimeProgram::headless_shell:
      return std::nullopt;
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

std::vector<BrowserCandidate> discover_browsers(const RuntimeRoot&) { return {}; }

bool browser_usable(const std::filesystem::path& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

}  // namespace hadrel::runtime
