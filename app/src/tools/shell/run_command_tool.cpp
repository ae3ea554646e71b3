#include <hadrel_lib/tools/shell/run_command_tool.hpp>

#include <hadrel_tools_core/arg_checks/clamped_arg.hpp>

#include <atomic>
#include <filesystem>
#include <limits>
#include <system_error>

#include <sys/wait.h>

#include <fmt/format.h>

#include <hadrel_agent_core/sandbox/host_path_redaction.hpp>
#include <hadrel_agent_core/sandbox/path_rules.hpp>
#include <hadrel_agent_core/sandbox/sandbox_messages.hpp>
#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>
#include <hadrel_agent_core/sandbox/sandbox_profile.hpp>
#include <hadrel_agent_core/sandbox/user_path_grant.hpp>
#include <hadrel_agent_core/shell/hard_line_rules.hpp>
#include <hadrel_agent_core/shell/risk_classify.hpp>
#include <hadrel_agent_core/shell/risk_paths.hpp>
#include <hadrel_agent_core/shell/self_termination.hpp>
#include <hadrel_agent_core/shell/shell_risk.hpp>
#include <hadrel_lib/tools/jobs/job_registry.hpp>
#include <hadrel_lib/tools/shell/compat_checks.hpp>
#include <hadrel_lib/tools/shell/dependency_repair.hpp>
#include <hadrel_lib/tools/shell/failed_command_hints.hpp>
#include <hadrel_lib/tools/shell/gui_launch.hpp>
#include <hadrel_lib/tools/shell/live_output.hpp>
#include <hadrel_lib/tools/shell/powershell_policy.hpp>
#include <hadrel_lib/tools/shell/runtime_preparation.hpp>
#include <hadrel_lib/tools/shell/runtime_rewrite.hpp>
#include <hadrel_lib/tools/shell/shell_context.hpp>
#include <hadrel_lib/tools/shell/shell_executors.hpp>
#include <hadrel_lib/tools/shell/skill_binding.hpp>
#include <hadrel_lib/tools/shell/write_containment.hpp>
#include <hadrel_tools_core/arg_checks/tool_paths.hpp>
#include <hadrel_tools_core/types/blocking_task.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::shell_tool {

namespace run_command_detail {

constexpr std::string_view kDescription =
    "Run a shell command (cwd=work_dir, default 60s, max 300s). Prefer Unix syntax; on Windows, Coreutils provides "
    "ls/cat/grep/find/mkdir -p (no sed/awk/bash). Dedicated file tools: read_file/grep_files/glob_files. python -c is "
    "allowed; for writing files prefer write_file then python/node a script. Use system_info for available runtimes as "
    "needed. Check installed CLI arguments, propagate child exit codes through scripts, and verify [exit code: N] and "
    "the expected output. On Windows, run a required step on its own or use `&&` for dependent steps. A "
    "cmd-last-command receipt reports only the last command or pipeline stage. Check existing output directly before "
    "rerunning a long command. Keep optional cleanup off the delivery path. Long jobs: raise timeoutMs or use "
    "runInBackground and keep the returned jobId. Use job_output(waitForExit=true) for a finite job's final result or "
    "wait=true for new logs; do not sleep-poll. Foreground timeout becomes a background job except AppContainer. start "
    "/ open / xdg-open / Start-Process launch a GUI and return immediately without a job. No bash heredoc; PowerShell "
    "only for OS-specific work.";

constexpr std::string_view kCommandText =
    "Full command line. cwd is already the workspace — do not prefix cd to an absolute workspace path. Good: ls -la, "
    "mkdir -p out, python work/x.py, node work/x.js. Pipes ok. Do not use cat/head/tail/grep/find to read or search "
    "workspace files (use read_file/grep_files/glob_files). Avoid long or multiline python -c; write work/*.py and run "
    "python work/x.py. No <<heredoc or process substitution. On Windows, -la is an ls flag: do not pass it to "
    "Get-ChildItem, and do not put && inside PowerShell. Prefer Coreutils for simple file commands; use PowerShell/cmd "
    "for OS-specific syntax or when no equivalent is available.";

constexpr std::string_view kBackgroundText =
    "Start the command as a background job (R0/R1 only) and return a job id immediately. Use job_output(wait=true); "
    "optional data writes stdin. Do not poll with sleep. Output is written to the session jobs log. Max 4 active jobs "
    "per run.";

constexpr std::string_view kPartialOutputLine = "[tolvane-shell-hint] 子进程已退出，输出管道未能完整读取，已返回捕获到的部分输出。";

tools_core::ToolOutput schema_error(std::string text) {
  tools_core::ToolOutput output = tools_core::tool_output_error(std::move(text));
  output.error_class = tools_core::ToolErrorClass::schema;
  return output;
}

std::expected<bool, tools_core::ToolOutput> read_background_flag(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return false;
  std::optional<bool> values[2];
  const char* keys[2] = {"runInBackground", "run_in_background"};
  for (int i = 0; i < 2; ++i) {
    auto it = arguments.find(keys[i]);
    if (it == arguments.end()) continue;
    if (!it->is_boolean()) return std::unexpected(schema_error(fmt::format("`{}` 必须为布尔值，命令未执行。", keys[i])));
    values[i] = it->get<bool>();
  }
  if (values[0] && values[1] && *values[0] != *values[1]) {
    return std::unexpected(
        schema_error("`runInBackground` 与 `run_in_background` 冲突，请只传 `runInBackground`。命令未执行。"));
  }
  return values[0].value_or(values[1].value_or(false));
}

std::string with_host_paths_redacted(const tools_core::ToolContext& context, std::string text) {
  return context.sandbox ? agent_core::redact_host_paths(text, *context.sandbox) : text;
}

tools_core::ToolOutput with_host_paths_redacted(const tools_core::ToolContext& context, tools_core::ToolOutput output) {
  output.text = with_host_paths_redacted(context, std::move(output.text));
  return output;
}

// The working directory of the call, or the refusal text.
std::expected<std::string, std::string> resolve_command_cwd(const tools_core::ToolContext& context) {
  if (!context.isolated_write_dir) {
    if (auto cwd = tools_core::resolve_tool_path(context, ".", tools_core::ToolPathMode::write)) return *cwd;
    auto cwd = tools_core::resolve_tool_path(context, ".", tools_core::ToolPathMode::read);
    if (!cwd) return std::unexpected("拒绝执行：" + cwd.error());
    return *cwd;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(*context.isolated_write_dir, ec);
  if (ec) return std::unexpected("创建写隔离目录失败：" + ec.message());
  auto canonical_or = [](const std::string& path) {
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    return error ? path : canonical.string();
  };
  const std::string isolated = canonical_or(*context.isolated_write_dir);
  const std::string work = canonical_or(context.work_dir);
  auto inside = [&isolated](const std::string& path) {
    return path == isolated || (path.size() > isolated.size() && path.starts_with(isolated) && path[isolated.size()] == '/');
  };
  const std::string cwd = inside(work) || inside(context.work_dir) ? context.work_dir : isolated;
  if (auto allowed = tools_core::check_subagent_write_isolation(context, cwd); !allowed) {
    return std::unexpected("拒绝执行：" + allowed.error());
  }
  return cwd;
}

// Admission steps of this build that refuse before anything starts.
std::optional<std::string> admission_refusal(const RunCommandArgs& args, const tools_core::ToolContext& context) {
  if (auto refusal = agent_core::guard_self_termination(args.command)) return refusal;
  if (context.sandbox) {
    // A command's write targets that the user's request names become grants of the run.
    for (const std::string& target :
         agent_core::resolved_write_targets(expand_runtime_variables(args.command), context.work_dir)) {
      agent_core::offer_path_grant(*context.sandbox, target, context.user_request, false);
    }
    if (auto reason = agent_core::profile_unavailable_reason(*context.sandbox)) {
      return fmt::format("拒绝执行（沙箱策略不可用，{}）：{}", reason->code, reason->message);
    }
  }
  if (auto refusal = check_desktop_automation(args.command, context)) return refusal;
  if (is_restricted_mode_word(context.agent_mode)) {
    if (auto refusal = check_restricted_command(args.command)) return "拒绝执行（受限级命令策略）：" + *refusal;
  }
  if (auto rule = agent_core::hard_line_rules().first_match(args.command)) {
    return fmt::format("拒绝执行（安全硬线，不可关闭）：{}。命令：`{}`", rule->reason, args.command);
  }
  return std::nullopt;
}

ShellCall shell_call_of(const tools_core::ToolContext& context, const std::function<bool()>& abandoned) {
  ShellCall call;
  call.context = &context;
  util::CancellationToken cancellation = context.cancellation;
  call.stopped = [cancellation, abandoned] { return cancellation.is_cancelled() || (abandoned && abandoned()); };
  call.hand_over = [&context](HandOverRequest& request) {
    return jobs::hand_over_to_background_job(context, false, request);
  };
  return call;
}

tools_core::ToolOutput run_single(const std::string& shell_command, const std::string& cwd, Clock::time_point deadline,
                                  const tools_core::ToolContext& context, const ShellCall& call,
                                  bool* handed_over = nullptr) {
  if (agent_core::is_gui_launch_command(agent_core::current_platform_name(), shell_command)) {
    const std::string_view mode =
        context.sandbox ? agent_core::sandbox_mode_name(context.sandbox->mode) : std::string_view("off");
    auto opener = prepare_gui_child(shell_command, cwd, context);
    if (!opener) return tools_core::tool_output_error(std::move(opener.error()));
    return launch_gui_command(*opener, shell_command, mode);
  }
  auto prepared = prepare_shell_child(shell_command, cwd, context);
  if (!prepared) return tools_core::tool_output_error(std::move(prepared.error()));
  if (!deadline_remaining_ms(deadline)) {
    return tools_core::tool_output_error("(超时 / 被杀)\nerror: 命令总 deadline 在启动前已耗尽，未执行");
  }
  StreamReaders readers(call, !context.tool_call_id.empty(), kLiveReadBytes);
  const ChildEnd end = run_child(*prepared, deadline, call, readers);
  const std::string_view mode =
      context.sandbox ? agent_core::sandbox_mode_name(context.sandbox->mode) : std::string_view("off");
  switch (end.kind) {
    case ChildEnd::Kind::spawn_failed:
      return tools_core::tool_output_error(agent_core::sandbox_start_failed_message(end.error, mode));
    case ChildEnd::Kind::stopped:
      return tools_core::tool_output_error("(超时 / 被杀)\nerror: 命令被用户停止");
    case ChildEnd::Kind::deadline:
      return tools_core::tool_output_error("(超时 / 被杀)\nerror: " + end.error);
    case ChildEnd::Kind::handed_over:
      if (handed_over) *handed_over = true;
      return tools_core::tool_output_text(with_host_paths_redacted(context, end.handed.notice));
    case ChildEnd::Kind::wait_failed:
      return tools_core::tool_output_error("(exit ?)\nerror: " + end.error);
    case ChildEnd::Kind::exited:
      break;
  }
  const bool exited_normally = WIFEXITED(end.wait_status);
  const int code = exited_normally ? WEXITSTATUS(end.wait_status) : 0;
  const std::string out = bytes_to_text(readers.stdout_text());
  const std::string err = bytes_to_text(readers.stderr_text());
  std::string status = format_exit_status(exited_normally, code, false);
  if (prepared->sandbox_note) status += "\nexec: " + *prepared->sandbox_note;
  if (!end.drained) status += "\n" + std::string(kPartialOutputLine);
  std::string text = status;
  if (!out.empty()) text += "\nstdout:\n" + compact_stream(out, shell_command, call.clean_output);
  if (!err.empty()) text += "\nstderr:\n" + compact_stream(err, shell_command, call.clean_output);
  if (!(exited_normally && code == 0)) {
    text = append_failure_hint(std::move(text), {shell_command, out, err, mode,
                                                 exited_normally ? std::optional<std::int64_t>(code) : std::nullopt});
  }
  text = with_host_paths_redacted(context, std::move(text));
  if (exited_normally && code == 0) return tools_core::tool_output_text(std::move(text));
  tools_core::ToolOutput result = tools_core::tool_output_error(std::move(text));
  if (auto repaired = repair_managed_dependency({result.text, out, err, shell_command, cwd, deadline, "executor=sh", &call})) {
    result = std::move(*repaired);
  }
  return attach_full_report(std::move(result), format_command_output(context.sandbox.get(), status, out, err),
                            readers.complete());
}

// Starts the command as a background job: one shell command, no and-chain split, no write containment.
tools_core::ToolOutput run_background(const std::string& shell_command, const std::string& cwd,
                                      const tools_core::ToolContext& context) {
  auto prepared = prepare_shell_child(shell_command, cwd, context);
  if (!prepared) return tools_core::tool_output_error(std::move(prepared.error()));
  auto job = jobs::start_background_job(context, *prepared->command, shell_command, false);
  if (!job) return tools_core::tool_output_error(std::move(job.error()));
  return tools_core::tool_output_text(with_host_paths_redacted(context, jobs::background_started_text(*job, false)));
}

// Marks the call as dropped when the coroutine frame goes; named so that the
// frame's members keep linkage in unity builds.
struct DropGuard {
  std::shared_ptr<std::atomic<bool>> flag;
  ~DropGuard() { flag->store(true); }
};

// Built outside the coroutine: g++ 12 may destroy a lambda temporary of a co_await operand twice.
tools_core::BlockingToolJob blocking_job(nlohmann::json arguments, const tools_core::ToolContext& context,
                                         std::shared_ptr<std::atomic<bool>> abandoned) {
  return [arguments = std::move(arguments), owned = context, abandoned = std::move(abandoned)]() mutable {
    return execute_run_command(arguments, owned, [abandoned] { return abandoned->load(); });
  };
}

}  // namespace run_command_detail

tools_core::ToolDefinition run_command_definition() {
  using namespace run_command_detail;
  tools_core::ToolDefinition definition;
  definition.name = "run_command";
  definition.description = std::string(kDescription);
  definition.input_schema = {
      {"type", "object"},
      {"properties",
       {{"command", {{"type", "string"}, {"description", std::string(kCommandText)}}},
        {"timeoutMs", {{"type", "integer"}, {"minimum", kMinTimeoutMs}, {"maximum", kMaxTimeoutMs}, {"default", kDefaultTimeoutMs}}},
        {"runInBackground", {{"type", "boolean"}, {"description", std::string(kBackgroundText)}}}}},
      {"required", nlohmann::json::array({"command"})}};
  definition.read_only = false;
  definition.destructive = true;
  definition.idempotent = false;
  return definition;
}

std::expected<RunCommandArgs, tools_core::ToolOutput> read_run_command_args(const nlohmann::json& arguments) {
  using namespace run_command_detail;
  auto background = read_background_flag(arguments);
  if (!background) return std::unexpected(std::move(background.error()));
  if (!arguments.is_object() || !arguments.contains("command") || !arguments["command"].is_string()) {
    return std::unexpected(tools_core::tool_output_error("缺少必填参数 `command`"));
  }
  RunCommandArgs args;
  args.command = arguments["command"].get<std::string>();
  if (util::is_blank(args.command)) return std::unexpected(tools_core::tool_output_error("拒绝执行空命令"));
  args.timeout_ms = tools_core::clamped_arg(arguments, "timeoutMs", kDefaultTimeoutMs, kMinTimeoutMs, kMaxTimeoutMs);
  args.background = *background;
  return args;
}

bool shell_compat_enabled() { return shell_switch_on("HADREL_SHELL_COMPAT"); }

tools_core::ToolOutput execute_run_command(const nlohmann::json& arguments, const tools_core::ToolContext& context,
                                           const std::function<bool()>& abandoned) {
  using namespace run_command_detail;
  auto args = read_run_command_args(arguments);
  if (!args) return std::move(args.error());
  if (auto refusal = admission_refusal(*args, context)) return tools_core::tool_output_error(std::move(*refusal));
  const Clock::time_point deadline_step = Clock::now();
  Clock::time_point deadline = deadline_step + std::chrono::milliseconds(args->timeout_ms);
  auto cwd = resolve_command_cwd(context);
  if (!cwd) return tools_core::tool_output_error(std::move(cwd.error()));
  const bool compat = shell_compat_enabled();
  const std::string skill_bound = bind_skill_root(args->command, *cwd, context);
  const std::string bound_command(util::trim_unicode(skill_bound));
  const std::string shell_command = compat ? expand_runtime_variables(bound_command) : bound_command;
  if (compat) {
    if (auto refusal = check_shell_constructs(shell_command)) return tools_core::tool_output_error(std::move(*refusal));
    if (auto refusal = check_long_running_server(shell_command)) return tools_core::tool_output_error(std::move(*refusal));
  }
  if (args->background && agent_core::is_gui_launch_command(agent_core::current_platform_name(), shell_command)) {
    return run_single(shell_command, *cwd, deadline, context, shell_call_of(context, abandoned));
  }
  if (args->background) {
    const std::size_t running = jobs::JobRegistry::instance().count_running_run_jobs(context.run_id);
    if (auto refusal = check_background_admission(shell_command, context, running)) {
      return tools_core::tool_output_error(std::move(*refusal));
    }
  }
  const ShellCall call = shell_call_of(context, abandoned);
  RuntimePreparationBudget budget{deadline_step + kPreparationCap, deadline};
  if (auto skipped = prepare_managed_runtimes(shell_command, args->command, context, budget, call.stopped)) return *skipped;
  deadline = budget.command_deadline;
  if (args->background) return run_background(shell_command, *cwd, context);
  const bool single_only =
      context.sandbox && context.sandbox->os_enforce &&
      (context.sandbox->mode == agent_core::SandboxMode::read_only || context.sandbox->mode == agent_core::SandboxMode::strict);
  const ContainmentBaseline containment = prepare_containment(command_write_roots(context), context);
  auto contained = [&](tools_core::ToolOutput result, bool ended) {
    return with_host_paths_redacted(context, finish_command_output(std::move(result), containment, ended));
  };
  if (compat && !single_only) {
    if (auto links = split_and_chain(shell_command)) {
      ShellRunRequest request{shell_command, *cwd, deadline, call, false};
      ChainReport report = run_and_chain(*links, request);
      if (!report.is_error) return contained(tools_core::tool_output_text(std::move(report.compact)), !report.handed_over);
      tools_core::ToolOutput result = tools_core::tool_output_error(std::move(report.compact));
      if (auto repaired = repair_managed_dependency({result.text, report.stdout_text, report.stderr_text, shell_command,
                                                     *cwd, deadline, report.executor, &call})) {
        result = std::move(*repaired);
      }
      return contained(attach_full_report(std::move(result), std::move(report.full), report.complete), true);
    }
  }
  bool handed_over = false;
  tools_core::ToolOutput result = run_single(shell_command, *cwd, deadline, context, call, &handed_over);
  return contained(std::move(result), !handed_over);
}

tools_core::ToolDefinition RunCommandTool::definition() const { return run_command_definition(); }

boost::asio::awaitable<tools_core::PermissionProfileResult> RunCommandTool::permission_profile(
    const nlohmann::json& arguments, const tools_core::ToolContext& context) const {
  using namespace run_command_detail;
  auto args = read_run_command_args(arguments);
  if (!args) co_return std::unexpected(std::move(args.error()));
  const agent_core::ShellRiskVerdict verdict = agent_core::classify_shell_risk(args->command, shell_risk_context(context));
  tools_core::ToolPermissionProfile profile = tools_core::permission_profile_from_definition(run_command_definition());
  profile.tool_name = "run_command";
  if (verdict.level == 0) {
    profile.risk = "read";
    profile.access = "read";
    profile.edit_class = "read";
    profile.description = "只读诊断";
    profile.read_only = true;
    profile.destructive = false;
    profile.read_effect = true;
    profile.level = 0;
  } else {
    profile.risk = verdict.level >= 3 ? "high" : "write";
    profile.access = "write";
    profile.edit_class = verdict.kind == "edit" ? "edit" : "generic";
    profile.description = std::string(verdict.label);
    profile.destructive = verdict.level >= 3;
    profile.level = verdict.level >= 3 ? 2 : 1;
  }
  profile.details = {{"permissionKey", verdict.permission_key},
                     {"kind", verdict.kind},
                     {"label", verdict.label},
                     {"riskLevel", fmt::format("R{}", verdict.level)},
                     {"command", args->command},
                     {"runInBackground", args->background}};
  co_return profile;
}

boost::asio::awaitable<tools_core::ToolOutput> RunCommandTool::execute(nlohmann::json arguments,
                                                                        const tools_core::ToolContext& context) const {
  // Dropping the call stops the child: the flag outlives the frame in the job.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  run_command_detail::DropGuard guard{abandoned};
  tools_core::BlockingToolJob job = run_command_detail::blocking_job(std::move(arguments), context, abandoned);
  auto result = co_await tools_core::run_blocking_tool_job(std::move(job));
  if (!result) co_return tools_core::tool_output_error("(exit ?)\nerror: " + result.error());
  co_return std::move(*result);
}

std::shared_ptr<tools_core::AgentTool> make_run_command_tool() { return std::make_shared<RunCommandTool>(); }

}  // namespace hadrel::app::shell_tool
