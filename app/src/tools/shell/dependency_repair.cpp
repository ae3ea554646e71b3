#include <hadrel_lib/tools/shell/dependency_repair.hpp>

#include <array>
#include <sys/wait.h>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_agent_core/sandbox/host_path_redaction.hpp>
#include <hadrel_agent_core/shell/output_sanitize.hpp>
#include <hadrel_agent_core/shell/output_truncation.hpp>
#include <hadrel_agent_core/shell/python_isolation.hpp>
#include <hadrel_agent_core/shell/simple_command.hpp>
#include <hadrel_lib/provision/managed_runtimes.hpp>
#include <hadrel_util/process_runner.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_util/utf8_lossy.hpp>

namespace hadrel::app::shell_tool {

namespace dependency_repair_detail {

namespace fs = std::filesystem;

constexpr std::array<std::pair<std::string_view, std::string_view>, 31> kModulePackages = {{
    {"PIL", "pillow"},          {"Image", "pillow"},         {"cv2", "opencv-python"},   {"bs4", "beautifulsoup4"},
    {"jwt", "PyJWT"},           {"usb", "pyusb"},            {"docx", "python-docx"},    {"pptx", "python-pptx"},
    {"fitz", "pymupdf"},        {"yaml", "pyyaml"},          {"attr", "attrs"},          {"lxml", "lxml"},
    {"xlrd", "xlrd"},           {"dotenv", "python-dotenv"}, {"serial", "pyserial"},     {"Crypto", "pycryptodome"},
    {"Cryptodome", "pycryptodome"}, {"pandas", "pandas"},    {"jinja2", "Jinja2"},       {"sklearn", "scikit-learn"},
    {"OpenSSL", "pyopenssl"},   {"aiohttp", "aiohttp"},      {"dateutil", "python-dateutil"}, {"gi", "PyGObject"},
    {"numpy", "numpy"},         {"httpx", "httpx"},          {"requests", "requests"},   {"openpyxl", "openpyxl"},
    {"markdown", "markdown"},   {"reportlab", "reportlab"},  {"pkg_resources", "setuptools"},
}};

constexpr std::string_view kNextTool = R"({"arguments":{"includeDisks":false,"includeRuntimes":true},"name":"system_info"})";

bool is_word_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view strip_name_edges(std::string_view text) {
  auto edge = [](char c) { return c == '"' || c == '\'' || c == '`' || c == '.'; };
  text = util::trim_unicode(text);
  while (!text.empty() && edge(text.front())) text.remove_prefix(1);
  while (!text.empty() && edge(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::string> missing_python_module(std::string_view failure_text) {
  for (const std::string_view line : lines_of(failure_text)) {
    const std::size_t at = line.find("No module named ");
    if (at == std::string_view::npos) continue;
    std::string_view name = strip_name_edges(line.substr(at + 16));
    name = name.substr(0, name.find('.'));
    if (name.empty()) continue;
    bool plain = true;
    for (const char c : name) plain = plain && is_word_char(c);
    if (plain) return std::string(name);
  }
  return std::nullopt;
}

std::optional<std::string> missing_node_package(std::string_view failure_text) {
  for (const std::string_view line : lines_of(failure_text)) {
    std::size_t at = line.find("Cannot find module ");
    std::size_t skip = 19;
    if (at == std::string_view::npos) {
      at = line.find("Cannot find package ");
      skip = 20;
    }
    if (at == std::string_view::npos) continue;
    const std::string_view name = strip_name_edges(line.substr(at + skip));
    if (name.empty() || name.starts_with('.') || name.starts_with('/') || !is_installable_package_name(name)) continue;
    if (name.starts_with('@')) {
      const std::size_t first = name.find('/');
      const std::size_t second = first == std::string_view::npos ? first : name.find('/', first + 1);
      return std::string(name.substr(0, second));
    }
    return std::string(name.substr(0, name.find('/')));
  }
  return std::nullopt;
}

std::string envelope_text(nlohmann::json envelope) {
  envelope["errorCategory"] = "resource_unavailable";
  envelope["executionStarted"] = true;
  envelope["nextTool"] = nlohmann::json::parse(kNextTool);
  envelope["retryable"] = false;
  envelope["statusCommand"] = "runtime_status";
  envelope["statusTool"] = "runtime_status";
  return envelope.dump();
}

tools_core::ToolOutput resource_error(std::string text) {
  tools_core::ToolOutput output = tools_core::tool_output_error(std::move(text));
  output.error_class = tools_core::ToolErrorClass::resource;
  return output;
}

std::string redact(const tools_core::ToolContext& context, std::string text) {
  return context.sandbox ? agent_core::redact_host_paths(text, *context.sandbox) : text;
}

DependencyRepairOutcome install_python_package(const std::string& package, const std::string& module,
                                               Clock::time_point attempt_deadline, bool& attempt_ran_out,
                                               const std::function<bool()>& stopped) {
  auto failed = [&](std::string_view text) {
    return DependencyRepairOutcome{DependencyRepairOutcome::Kind::failed,
                                   fmt::format("[auto-deps] 尝试 pip 安装 `{}` 失败：{}。", package, text)};
  };
  // A system interpreter is never changed: only the one under a runtime root counts.
  const auto python = provision::resolve_managed_python();
  if (!python) return failed("未找到托管 Python");
  util::ProcessCommand child;
  child.program = python->string();
  child.args = {"-m", "pip", "install", package};
  child.env.emplace_back("HADREL_STDIO_TOKEN", std::nullopt);
  child.env.emplace_back("HADREL_STDIO_INTERRUPTED_RUNS", std::nullopt);
  provision::apply_managed_runtime_env(child.env);
  const InstallRun run = run_install_command(child, "pip", kInstallTimeout, attempt_deadline, stopped);
  if (run.kind == InstallRun::Kind::attempt_deadline) {
    attempt_ran_out = true;
    return {};
  }
  if (run.kind == InstallRun::Kind::failed) return failed(run.failure);
  return {DependencyRepairOutcome::Kind::installed,
          fmt::format("[auto-deps] 已向托管 Python 安装 `{}`（import `{}`）；落盘 runtimes/python。", package, module)};
}

}  // namespace dependency_repair_detail

std::optional<std::string_view> known_module_package(std::string_view module) {
  for (const auto& [name, package] : dependency_repair_detail::kModulePackages) {
    if (name == module) return package;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_local_module(const std::filesystem::path& dir, std::string_view module) {
  namespace fs = std::filesystem;
  if (module.empty() || module.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  std::string relative(module);
  for (char& c : relative) {
    if (c == '.') c = '/';
  }
  std::error_code ec;
  const fs::path file = dir / (relative + ".py");
  if (fs::is_regular_file(file, ec)) return file.parent_path();
  if (fs::exists(dir / relative / "__init__.py", ec)) return dir;
  return std::nullopt;
}

bool is_installable_package_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  if (name.find("://") != std::string_view::npos || name.starts_with("git+") || name.starts_with("file:")) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!+-./<=>@_~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

InstallRun run_install_command(const util::ProcessCommand& command, std::string_view label,
                               std::chrono::milliseconds timeout, Clock::time_point attempt_deadline,
                               const std::function<bool()>& stopped) {
  const Clock::time_point own_deadline = Clock::now() + timeout;
  const bool attempt_first = attempt_deadline < own_deadline;
  const auto bound = std::max(Clock::duration::zero(), std::min(own_deadline, attempt_deadline) - Clock::now());
  auto done = util::run_process(command, bound, stopped);
  if (!done) {
    const util::ProcessError& error = done.error();
    if (error.before_start) return {InstallRun::Kind::failed, fmt::format("{} spawn: {}", label, error.message)};
    if (error.kind == util::ProcessErrorKind::timed_out && attempt_first) return {InstallRun::Kind::attempt_deadline, {}};
    if (error.kind == util::ProcessErrorKind::timed_out) {
      return {InstallRun::Kind::failed, fmt::format("{} install 超时；安装结果未知", label)};
    }
    return {InstallRun::Kind::failed, fmt::format("{} spawn: {}", label, error.message)};
  }
  if (WIFEXITED(done->status) && WEXITSTATUS(done->status) == 0) return {InstallRun::Kind::succeeded, {}};
  const std::string err = util::utf8_lossy(done->stderr);
  return {InstallRun::Kind::failed, agent_core::keep_head_and_tail(util::trim_unicode(err), 400)};
}

std::optional<DependencyRepairOutcome> attempt_dependency_install(std::string_view command, std::string_view failure_text,
                                                                  std::string_view work_dir,
                                                                  Clock::time_point attempt_deadline,
                                                                  const std::function<bool()>& stopped) {
  using namespace dependency_repair_detail;
  using Kind = DependencyRepairOutcome::Kind;
  if (agent_core::first_word_is_path(command)) return DependencyRepairOutcome{};
  if (auto module = missing_python_module(failure_text)) {
    std::optional<fs::path> script_dir = agent_core::python_script_dir(command);
    if (script_dir && script_dir->is_relative()) script_dir = fs::path(std::string(work_dir)) / *script_dir;
    if ((script_dir && find_local_module(*script_dir, *module)) || find_local_module(std::string(work_dir), *module)) {
      return DependencyRepairOutcome{
          Kind::note_only,
          fmt::format("[auto-deps] `{0}` 在脚本目录或工作目录已有 `{0}.py`，按本地模块处理，不会从 PyPI 安装。托管 `python` 接受 "
                      "`-I`/`-E`/`-s`/`-m`，隔离旗标会改写成 `-s`；请直接再跑同一条命令。",
                      *module)};
    }
    const std::optional<std::string_view> known = known_module_package(*module);
    std::string package = known ? std::string(*known) : *module;
    if (!known) {
      for (char& c : package) {
        if (c == '_') c = '-';
      }
    }
    if (*module == "pptx" || *module == "python_pptx") {
      return DependencyRepairOutcome{Kind::note_only,
                                     "PPTX dependencies must be prepared with use_skill office-pptx and its verified lock."};
    }
    if (!is_installable_package_name(package)) return DependencyRepairOutcome{};
    if (!known) {
      // A name read from a command's output may be anything: only the known
      // modules are installed unasked; the model may ask for the rest itself.
      return DependencyRepairOutcome{
          Kind::note_only,
          fmt::format("[auto-deps] `{0}` 不在自动补装清单内，未自动安装。若确需 `{1}`，请显式运行 `python -m pip install {1}`，"
                      "由权限规则决定是否需要审批。",
                      *module, package)};
    }
    bool ran_out = false;
    DependencyRepairOutcome outcome = install_python_package(package, *module, attempt_deadline, ran_out, stopped);
    if (ran_out) return std::nullopt;
    return outcome;
  }
  if (auto package = missing_node_package(failure_text)) {
    return DependencyRepairOutcome{
        Kind::note_only,
        fmt::format("[auto-deps] Node 包 `{0}` 不在自动补装清单内，未自动安装。若确需，请显式运行 `npm install -g {0}`，"
                    "由权限规则决定是否需要审批。",
                    *package)};
  }
  return DependencyRepairOutcome{};
}

tools_core::ToolOutput dependency_budget_exhausted_output(std::string_view first_text, RepairBudgetPhase phase) {
  using namespace dependency_repair_detail;
  std::string_view name = "before_repair";
  std::string_view state = "not_started";
  std::string_view retry = "runtime_repaired";
  std::string_view phase_message = "尚未开始补装；先查询运行时和依赖状态。";
  if (phase == RepairBudgetPhase::repairing) {
    name = "repairing";
    state = "unknown";
    phase_message = "补装被预算中断，实际安装状态未知；先查询状态，不要假定后台仍在安装。";
  } else if (phase == RepairBudgetPhase::before_retry) {
    name = "before_retry";
    state = "installed";
    retry = "new_invocation";
    phase_message = "本次依赖已安装，但原命令未重跑；核对原命令副作用后，可由模型决定重新调用。";
  }
  nlohmann::json envelope = {
      {"budgetExhausted", true},
      {"code", "MANAGED_DEPENDENCY_BUDGET_EXHAUSTED"},
      {"message", fmt::format("{}\n\n[auto-deps] 总 deadline 已耗尽，已停止隐藏补装/重试；首次执行结果保留。{}", first_text,
                              phase_message)},
      {"phase", name},
      {"repairState", state},
      {"retryCondition", retry}};
  return resource_error(envelope_text(std::move(envelope)));
}

std::optional<tools_core::ToolOutput> repair_managed_dependency(const DependencyRepairRequest& request) {
  using namespace dependency_repair_detail;
  using Kind = DependencyRepairOutcome::Kind;
  const tools_core::ToolContext& context = *request.call->context;
  const std::string x(request.first_output);
  const std::string failure_text = std::string(request.stdout_text) + "\n" + std::string(request.stderr_text);
  const auto left = deadline_remaining_ms(request.deadline);
  if (!left) return dependency_budget_exhausted_output(x, RepairBudgetPhase::before_repair);
  const Clock::time_point attempt_deadline = Clock::now() + std::chrono::milliseconds(*left);
  auto outcome = attempt_dependency_install(request.command, failure_text, request.work_dir, attempt_deadline,
                                            request.call->stopped);
  if (!outcome) return dependency_budget_exhausted_output(x, RepairBudgetPhase::repairing);
  switch (outcome->kind) {
    case Kind::nothing:
      return std::nullopt;
    case Kind::note_only:
      return tools_core::tool_output_error(x + "\n\n" + outcome->note);
    case Kind::failed: {
      nlohmann::json envelope = {
          {"code", "MANAGED_DEPENDENCY_REPAIR_FAILED"},
          {"message", fmt::format("{}\n\n{}\n托管依赖补装失败；请先核对运行时状态和安装错误，不要立即重复 pip/npm 或绕过已拒绝的安装权限。",
                                  x, outcome->note)},
          {"retryCondition", "runtime_repaired"}};
      return resource_error(envelope_text(std::move(envelope)));
    }
    case Kind::installed:
      break;
  }
  const std::string& note = outcome->note;
  if (request.stdout_text.size() + request.stderr_text.size() >= kRerunOutputLimit) {
    return tools_core::tool_output_error(
        x + "\n\n" + note + "\n[auto-deps] 首次失败输出较长，已装依赖但未自动重试（避免重跑长任务）。请再执行一次命令。");
  }
  if (!deadline_remaining_ms(request.deadline)) {
    return dependency_budget_exhausted_output(x + "\n\n" + note, RepairBudgetPhase::before_retry);
  }
  const ShellRunOutcome second =
      run_shell_command(ShellRunRequest{std::string(request.command), std::string(request.work_dir), request.deadline,
                                        *request.call, false});
  if (const auto* failed = std::get_if<ShellFailed>(&second)) {
    return tools_core::tool_output_error(x + "\n\n" + note + "\n[auto-deps] 自动重试失败：" + failed->message);
  }
  if (const auto* handed = std::get_if<ShellHandedOver>(&second)) {
    return tools_core::tool_output_text(redact(
        context, x + "\n\n" + note + "\n[auto-deps] 重试已超过 deadline，已转为后台 job，进程未终止。\n" + handed->notice));
  }
  const auto& finished = std::get<ShellFinished>(second);
  std::string status = format_exit_status(finished.exited_normally, finished.code, finished.cmd_line);
  status += "\n" + note + "\n[auto-deps] 已自动重试原命令一次。";
  if (request.first_executor) status += "\nexec(first): " + *request.first_executor;
  if (!finished.executor.empty()) status += "\nexec(retry): " + finished.executor;
  std::string text = status;
  if (!finished.stdout_text.empty()) text += "\nstdout:\n" + compact_stream(finished.stdout_text, request.command, request.call->clean_output);
  if (!finished.stderr_text.empty()) text += "\nstderr:\n" + compact_stream(finished.stderr_text, request.command, request.call->clean_output);
  text = redact(context, std::move(text));
  if (finished.exited_normally && finished.code == 0) return tools_core::tool_output_text(std::move(text));
  return attach_full_report(tools_core::tool_output_error(std::move(text)),
                            format_command_output(context.sandbox.get(), status, finished.stdout_text, finished.stderr_text),
                            finished.complete);
}

}  // namespace hadrel::app::shell_tool
