#include <hadrel_lib/boot/resource_dir.hpp>

#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include <hadrel_lib/provision/runtime_roots.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app {
namespace {

namespace fs = std::filesystem;

// Folder of the desktop shell's application sources in a development tree.
constexpr const char* kShellSourceFolder = "desktop";

std::optional<fs::path> executable_path() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

std::string join_candidates(const std::vector<fs::path>& candidates) {
  std::string out;
  for (const auto& c : candidates) {
    if (!out.empty()) out += " | ";
    out += c.string();
  }
  return out;
}

}  // namespace

std::vector<fs::path> resource_dir_candidates() {
  std::vector<fs::path> candidates;
  if (auto env = hadrel::util::env_var("HADREL_RESOURCE_DIR")) {
    const auto trimmed = hadrel::util::trim_unicode(*env);
    if (!trimmed.empty()) candidates.emplace_back(std::string(trimmed));
  }
  if (auto exe = executable_path(); exe && exe->has_parent_path()) {
    const auto dir = exe->parent_path();
    candidates.push_back(dir / "resources");
    candidates.push_back(dir / ".." / "resources");
    candidates.push_back(dir / ".." / ".." / kShellSourceFolder / "resources");
  }
  candidates.push_back(fs::path(kShellSourceFolder) / "resources");
  candidates.emplace_back("resources");
  return candidates;
}

std::optional<fs::path> resolve_resource_dir() {
  if (builtin_runtime_root()) return std::nullopt;
  const auto log = hadrel::util::logger("tolvane::lifecycle");
  const auto candidates = resource_dir_candidates();
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!fs::is_directory(candidate / "builtin-skills", ec)) continue;
    auto canonical = fs::canonical(candidate, ec);
    register_builtin_runtime_root(ec ? candidate : canonical);
    const auto registered = builtin_runtime_root();
    const std::string shown = registered ? registered->string() : std::string();
    log->info("resource_dir={}", shown);
    hadrel::util::write_stderr_line(fmt::format("[tolvane-core] resource_dir={}", shown));
    return registered;
  }
  const auto tried = join_candidates(candidates);
  log->warn("resource-dir-missing tried={} hint=set HADREL_RESOURCE_DIR", tried);
  hadrel::util::write_stderr_line(
      "[tolvane-core] WARN resource-dir-missing: builtin-skills 资源目录未找到，list_skills 将为空。");
  hadrel::util::write_stderr_line(fmt::format("[tolvane-core]   已尝试：{}", tried));
  hadrel::util::write_stderr_line(
      "[tolvane-core]   修复：设置环境变量 HADREL_RESOURCE_DIR=<含 builtin-skills/ 的目录>");
  return std::nullopt;
}

}  // namespace hadrel::app
