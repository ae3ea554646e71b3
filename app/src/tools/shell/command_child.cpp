#include <hadrel_lib/tools/shell/command_child.hpp>

#include <algorithm>
#include <system_error>

#include <hadrel_lib/tools/shell/runtime_rewrite.hpp>
#include <hadrel_lib/tools/shell/skill_binding.hpp>
#include <hadrel_util/text.hpp>

extern char** environ;

namespace hadrel::app::shell_tool {

namespace command_child_detail {

namespace fs = std::filesystem;

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The module an interpreter's options name with -m (also inside a cluster without c).
std::optional<std::string> module_argument(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg.front() != '-' || arg == "--") return std::nullopt;
    if (arg == "--isolated") continue;
    if (arg == "--check-hash-based-pycs" || arg == "-W" || arg == "-X") {
      ++i;
      continue;
    }
    if (arg.starts_with("--")) return std::nullopt;
    const std::string_view letters = std::string_view(arg).substr(1);
    if (letters.find('c') != std::string_view::npos) return std::nullopt;
    if (letters.find('m') != std::string_view::npos) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace command_child_detail

std::string managed_python_path(const std::vector<std::string>& args, const std::filesystem::path& work_dir,
                                const std::optional<std::string>& inherited) {
  using namespace command_child_detail;
  std::vector<std::string> dirs;
  auto add = [&dirs](std::string dir) {
    if (!dir.empty() && std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  };
  for (const std::string& arg : args) {
    if (arg.starts_with('-') || util::ascii_lower(fs::path(arg).extension().string()) != ".py") continue;
    add(fs::path(arg).parent_path().string());
    break;
  }
  if (auto module = module_argument(args);
      module && !module->empty() && module->find_first_of("/\\") == std::string::npos) {
    std::string relative = *module;
    std::replace(relative.begin(), relative.end(), '.', '/');
    const fs::path file = work_dir / (relative + ".py");
    if (is_file(file)) {
      add(file.parent_path().string());
    } else if (is_file(work_dir / relative / "__init__.py")) {
      add(work_dir.string());
    }
  }
  add(work_dir.string());
  if (inherited) add(*inherited);
  std::string joined;
  for (const std::string& dir : dirs) joined += (joined.empty() ? "" : ":") + dir;
  return joined;
}

CommandChild build_command_child(std::string_view text, std::string_view cwd, const tools_core::ToolContext& context) {
  CommandChild built;
  hooks::ChildCommand& child = built.child;
  const auto plan = plan_managed_command(text);
  if (plan) {
    child.program = plan->program.string();
    child.args = plan->args;
    built.executor = plan->executor;
  } else {
    child.program = "/bin/sh";
    child.args = {"-c", rewrite_runtime_command(text)};
    built.executor = "executor=sh";
  }
  child.cwd = std::string(cwd);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos) child.env.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  apply_skill_environment(child, context);
  if (plan && plan->executor.starts_with("managed-python")) {
    const auto inherited = util::env_var("PYTHONPATH");
    hooks::set_child_env(child, "PYTHONPATH",
                         managed_python_path(plan->args, std::filesystem::path(cwd),
                                             inherited && !inherited->empty() ? inherited : std::nullopt));
  }
  return built;
}

}  // namespace hadrel::app::shell_tool
