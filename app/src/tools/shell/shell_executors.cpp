#include <hadrel_lib/tools/shell/shell_executors.hpp>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <sys/wait.h>

#include <fmt/format.h>

#include <hadrel_agent_core/sandbox/host_path_redaction.hpp>
#include <hadrel_agent_core/sandbox/sandbox_messages.hpp>
#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>
#include <hadrel_agent_core/shell/output_sanitize.hpp>
#include <hadrel_agent_core/shell/output_truncation.hpp>
#include <hadrel_agent_core/shell/shell_risk.hpp>
#include <hadrel_hooks/process_sandbox.hpp>
#include <hadrel_lib/tools/shell/child_run.hpp>
#include <hadrel_lib/tools/shell/command_child.hpp>
#include <hadrel_lib/tools/shell/failed_command_hints.hpp>
#include <hadrel_lib/tools/shell/gui_launch.hpp>
#include <hadrel_lib/tools/shell/live_output.hpp>
#include <hadrel_lib/tools/shell/runtime_preparation.hpp>
#include <hadrel_lib/tools/shell/runtime_rewrite.hpp>
#include <hadrel_lib/tools/shell/skill_binding.hpp>
#include <hadrel_tools_core/arg_checks/tool_paths.hpp>
#include <hadrel_util/process_runner.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_util/utf8_lossy.hpp>

namespace hadrel::app::shell_tool {

namespace shell_executors_detail {

constexpr std::string_view kChainDroppedMarker = "…[链输出过长，已丢弃前部]…\n";

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string redact(const tools_core::ToolContext& context, std::string text) {
  return context.sandbox ? agent_core::redact_host_paths(text, *context.sandbox) : text;
}

hooks::SandboxContext sandbox_context_of(const agent_core::SandboxPathPolicy& policy) {
  hooks::SandboxContext context;
  context.profile = static_cast<hooks::SandboxProfileKind>(static_cast<std::uint8_t>(policy.mode));
  context.work_dir = policy.workspace_root;
  context.app_data_dir = policy.app_data_root;
  context.os_enforce = policy.os_enforce;
  context.block_net = policy.child_net_blocked;
  context.protect_secrets = policy.sensitive_path_guard;
  context.writable_grants = policy.extra_roots;
  context.user_path_grants = policy.user_path_grants.snapshot();
  return context;
}

bool is_cd_word_boundary(char c) { return c == ' ' || c == '\t'; }

// The directory of a "cd" link, or none when the link goes to the shell.
std::optional<std::string> cd_target(std::string_view link) {
  const std::string lower = util::ascii_lower(link);
  std::string_view rest;
  if (lower == "cd") {
    rest = {};
  } else if (lower.size() > 2 && lower.starts_with("cd") && is_cd_word_boundary(lower[2])) {
    rest = util::trim_unicode(link.substr(3));
  } else {
    return std::nullopt;
  }
  if (util::ascii_lower(rest.substr(0, 2)) == "/d" && rest.size() > 2 && is_cd_word_boundary(rest[2])) {
    rest = util::trim_unicode(rest.substr(3));
  }
  if (rest.empty() || rest.find_first_of("&|*") != std::string_view::npos) return std::nullopt;
  std::string_view unquoted = rest;
  while (!unquoted.empty() && (unquoted.front() == '"' || unquoted.front() == '\'')) unquoted.remove_prefix(1);
  while (!unquoted.empty() && (unquoted.back() == '"' || unquoted.back() == '\'')) unquoted.remove_suffix(1);
  if (unquoted.empty()) return std::nullopt;
  return std::string(unquoted);
}

std::string compact_line(const std::string& status, const std::string& out, const std::string& err,
                         const std::string& command, const ShellCall& call) {
  std::vector<std::string> lines{status};
  if (!out.empty()) lines.push_back("stdout:\n" + compact_stream(out, command, call.clean_output));
  if (!err.empty()) lines.push_back("stderr:\n" + compact_stream(err, command, call.clean_output));
  return redact(*call.context, join_lines(lines));
}

}  // namespace shell_executors_detail

std::optional<std::uint64_t> deadline_remaining_ms(Clock::time_point deadline, Clock::time_point now) {
  if (now >= deadline) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(left));
}

std::string exit_code_scope_note(bool cmd_line) {
  if (!cmd_line) return "[exitCodeScope: process]";
  return "[exitCodeScope: cmd-last-command]\nnote: Windows cmd 仅返回最后执行的命令/管道阶段状态；若命令含管道或命令链，exit 0 "
         "不代表前段成功。";
}

std::string format_exit_status(bool exited_normally, int code, bool cmd_line) {
  std::string out = exited_normally ? fmt::format("(exit {0})\n[exit code: {0}]", code) : "(超时 / 被杀)\n[exit code: ?]";
  out += '\n';
  out += exit_code_scope_note(cmd_line);
  return out;
}

std::string format_command_output(const agent_core::SandboxPathPolicy* policy, std::string_view status_lines,
                                  std::string_view stdout_text, std::string_view stderr_text) {
  std::vector<std::string> lines{std::string(status_lines)};
  if (!stdout_text.empty()) lines.push_back("stdout:\n" + std::string(stdout_text));
  if (!stderr_text.empty()) lines.push_back("stderr:\n" + std::string(stderr_text));
  std::string text = agent_core::redact_secrets(agent_core::strip_terminal_controls(shell_executors_detail::join_lines(lines)));
  return policy ? agent_core::redact_host_paths(text, *policy) : text;
}

std::string compact_stream(std::string_view text, std::string_view command_line, bool clean) {
  return agent_core::keep_head_and_tail(agent_core::sanitize_shell_output(text, command_line, clean), kCompactStreamBytes);
}

std::optional<std::vector<std::string>> split_and_chain(std::string_view line) {
  const std::string_view trimmed = util::trim_unicode(line);
  if (trimmed.empty() || trimmed.find("&&") == std::string_view::npos) return std::nullopt;
  bool in_single = false;
  bool in_double = false;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (c == '\\' && !in_single) {
      ++i;
      continue;
    }
    if (c == '\'' && !in_double) in_single = !in_single;
    if (c == '"' && !in_single) in_double = !in_double;
    if (in_single || in_double) continue;
    if (const auto n = null_redirection_length(trimmed, i)) {
      i += *n - 1;
      continue;
    }
    if (c == '<' || c == '>') return std::nullopt;
  }
  std::vector<std::string> links(1);
  in_single = false;
  in_double = false;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (c == '\\' && !in_single) {
      links.back() += c;
      if (i + 1 < trimmed.size()) links.back() += trimmed[++i];
      continue;
    }
    if (c == '\'' && !in_double) in_single = !in_single;
    if (c == '"' && !in_single) in_double = !in_double;
    if (!in_single && !in_double) {
      if (const auto n = null_redirection_length(trimmed, i)) {
        links.back().append(trimmed.substr(i, *n));
        i += *n - 1;
        continue;
      }
      if (c == '\n' || c == '\r' || c == ';' || c == '|') return std::nullopt;
      if (c == '&') {
        if (i + 1 < trimmed.size() && trimmed[i + 1] == '&') {
          if (util::is_blank(links.back())) return std::nullopt;
          links.emplace_back();
          ++i;
          continue;
        }
        return std::nullopt;
      }
    }
    links.back() += c;
  }
  if (util::is_blank(links.back())) return std::nullopt;
  if (links.size() < 2 || links.size() > 8) return std::nullopt;
  return links;
}

bool append_chain_output(std::string& buffer, std::string_view text) {
  buffer.append(text);
  if (buffer.size() <= kChainBufferBytes) return true;
  std::size_t start = buffer.size() - kChainTailBytes;
  while (start < buffer.size() && (static_cast<unsigned char>(buffer[start]) & 0xC0) == 0x80) ++start;
  buffer = std::string(shell_executors_detail::kChainDroppedMarker) + buffer.substr(start);
  return false;
}

std::string chain_label(std::optional<std::string_view> word) {
  return word && !word->empty() ? std::string(*word) : std::string("and-chain");
}

std::vector<std::string> trimmed_text_list(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.emplace_back(util::trim_unicode(text));
  return out;
}

std::string bytes_to_text(std::string_view bytes) { return util::utf8_lossy(bytes); }

tools_core::ToolOutput attach_full_report(tools_core::ToolOutput result, std::string full_report, bool complete) {
  (void)complete;  // the output record has no place for it; the report says what was captured
  if (result.is_error && !result.extra_text) result.extra_text = std::move(full_report);
  return result;
}

std::expected<PreparedChild, std::string> prepare_shell_child(std::string_view text, std::string_view cwd,
                                                              const tools_core::ToolContext& context) {
  using namespace shell_executors_detail;
  CommandChild built = build_command_child(text, cwd, context);
  hooks::ChildCommand& child = built.child;
  PreparedChild prepared;
  if (context.sandbox && context.sandbox->mode != agent_core::SandboxMode::off) {
    const auto preparation = hooks::prepare_sandboxed_command(child, sandbox_context_of(*context.sandbox));
    const std::string_view mode = agent_core::sandbox_mode_name(context.sandbox->mode);
    using Kind = hooks::SandboxPreparation::Kind;
    if (preparation.kind == Kind::denied || preparation.kind == Kind::unavailable) {
      return std::unexpected(agent_core::sandbox_os_refused_message(preparation.reason, mode));
    }
    prepared.sandbox_note = hooks::sandbox_enforcement_note(preparation);
  }
  prepared.command = std::make_shared<util::ProcessCommand>(hooks::process_command_of(child));
  prepared.text = std::string(text);
  prepared.executor = std::move(built.executor);
  return prepared;
}

struct StreamReaders::Impl {
  // Shared with the child's runner thread, which outlives the call after a hand-over.
  std::shared_ptr<LiveOutputReader> out;
  std::shared_ptr<LiveOutputReader> err;
  std::size_t read_size = kLiveReadBytes;
  bool drained = false;
};

StreamReaders::StreamReaders(const ShellCall& call, bool live, std::size_t read_size) : impl(std::make_unique<Impl>()) {
  const tools_core::ToolContext& context = *call.context;
  auto target = [&](std::string channel) {
    return LiveStreamTarget{std::move(channel), context.run_id, live ? context.tool_call_id : std::string(),
                            context.events, context.sandbox};
  };
  impl->out = std::make_shared<LiveOutputReader>(target("stdout"), std::make_shared<SharedOutput>(kSharedCaptureBytes),
                                                 call.now);
  impl->err = std::make_shared<LiveOutputReader>(target("stderr"), std::make_shared<SharedOutput>(kSharedCaptureBytes),
                                                 call.now);
  impl->read_size = read_size;
}

StreamReaders::~StreamReaders() = default;

std::string StreamReaders::stdout_text() const {
  return impl->drained ? impl->out->finish() : impl->out->shared()->finish();
}

std::string StreamReaders::stderr_text() const {
  return impl->drained ? impl->err->finish() : impl->err->shared()->finish();
}

bool StreamReaders::complete() const {
  return impl->drained && impl->out->shared()->complete(kCompleteStreamBytes) &&
         impl->err->shared()->complete(kCompleteStreamBytes);
}

namespace shell_executors_detail {

// A job runs until it ends or is stopped; the runner still wants a bound.
constexpr auto kRunnerBound = std::chrono::hours(24 * 365);
constexpr auto kStopPoll = std::chrono::milliseconds(10);

}  // namespace shell_executors_detail

ChildEnd run_child(const PreparedChild& child, Clock::time_point deadline, const ShellCall& call,
                   StreamReaders& readers) {
  using namespace shell_executors_detail;
  // Shared by the foreground wait and, after a hand-over, by the job that adopted the child.
  auto run = std::make_shared<ChildRun>();
  const Clock::time_point wait_began = Clock::now();
  const std::uint64_t budget_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - wait_began).count()));
  util::ProcessIo io;
  io.capture_cap = 0;
  io.read_size = readers.impl->read_size;
  io.exit_drain_grace = kReaderGrace;
  std::weak_ptr<ChildRun> weak = run;
  io.on_output = [weak, out = readers.impl->out, err = readers.impl->err](util::ProcessStream stream,
                                                                         std::string_view chunk) {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(state->mutex);
    const auto& reader = stream == util::ProcessStream::out ? out : err;
    // An adopted child's output goes to the shared records only.
    if (state->on_finished) {
      reader->shared()->append(chunk);
    } else {
      reader->on_chunk(chunk);
    }
  };
  start_child_run(run, child.command, kRunnerBound, std::move(io));

  ChildEnd end;
  std::unique_lock lock(run->mutex);
  for (;;) {
    if (run->done) break;
    if (call.stopped && call.stopped()) {
      run->kill->store(true);
      run->changed.wait(lock, [&] { return run->done; });
      end.kind = ChildEnd::Kind::stopped;
      end.drained = false;
      break;
    }
    if (Clock::now() >= deadline) {
      // A child is only handed over once it runs.
      run->wait_started(lock);
      if (run->done) break;
      end.kind = ChildEnd::Kind::deadline;
      end.drained = false;
      if (call.hand_over && run->started) {
        HandOverRequest request{child.text, run->pid, readers.impl->out->shared(), readers.impl->err->shared(),
                                budget_ms, run->kill, {}};
        auto handed = call.hand_over(request);
        if (handed) {
          run->on_finished = request.on_finished ? std::move(request.on_finished) : [](bool, int) {};
          end.kind = ChildEnd::Kind::handed_over;
          end.handed = std::move(*handed);
          readers.impl->drained = false;
          return end;
        }
        end.error = std::move(handed.error());
      } else {
        end.error = "命令执行超时（已终止）";
      }
      run->kill->store(true);
      run->changed.wait(lock, [&] { return run->done; });
      break;
    }
    run->changed.wait_until(lock, std::min(deadline, Clock::now() + kStopPoll));
  }
  if (end.kind == ChildEnd::Kind::exited) {
    const auto& done = *run->result;
    if (done) {
      end.wait_status = done->status;
      end.drained = done->drained;
    } else {
      end.drained = false;
      end.error = done.error().message;
      end.kind = done.error().before_start ? ChildEnd::Kind::spawn_failed : ChildEnd::Kind::wait_failed;
    }
  }
  readers.impl->drained = end.kind == ChildEnd::Kind::exited && end.drained;
  if (readers.impl->drained) {
    readers.impl->out->on_end();
    readers.impl->err->on_end();
  }
  return end;
}

ShellRunOutcome run_shell_command(const ShellRunRequest& request) {
  const std::string bound = bind_skill_root(request.command, request.work_dir, *request.call.context);
  const std::string text = expand_runtime_variables(util::trim_unicode(bound));
  if (!deadline_remaining_ms(request.deadline)) return ShellFailed{"命令总 deadline 在启动前已耗尽，未执行"};
  RuntimePreparationBudget budget{std::nullopt, request.deadline};
  if (auto skipped = prepare_managed_runtimes(text, text, *request.call.context, budget, request.call.stopped)) {
    if (skipped->is_error) return ShellFailed{std::move(skipped->text)};
    return ShellFinished{std::move(skipped->text), "", true, 0, "managed-python", request.cmd_line, true};
  }
  if (agent_core::is_gui_launch_command(agent_core::current_platform_name(), text)) {
    const auto* policy = request.call.context->sandbox.get();
    auto opener = prepare_gui_child(text, request.work_dir, *request.call.context);
    if (!opener) return ShellFailed{std::move(opener.error())};
    const auto launched =
        launch_gui_command(*opener, text, policy ? agent_core::sandbox_mode_name(policy->mode) : "off");
    ShellFinished finished;
    (launched.is_error ? finished.stderr_text : finished.stdout_text) = launched.text;
    finished.exited_normally = true;
    finished.code = launched.is_error ? 1 : 0;
    finished.executor = "executor=gui-open";
    finished.cmd_line = request.cmd_line;
    finished.complete = true;
    return finished;
  }
  auto prepared = prepare_shell_child(text, request.work_dir, *request.call.context);
  if (!prepared) return ShellFailed{std::move(prepared.error())};
  std::string executor = prepared->executor;
  if (prepared->sandbox_note) executor = fmt::format("{}; {}", executor, *prepared->sandbox_note);
  if (!deadline_remaining_ms(request.deadline)) return ShellFailed{"命令总 deadline 在启动前已耗尽，未执行"};
  StreamReaders readers(request.call, false, kCompactStreamBytes);
  const ChildEnd end = run_child(*prepared, request.deadline, request.call, readers);
  switch (end.kind) {
    case ChildEnd::Kind::spawn_failed:
      return ShellFailed{"无法启动重试命令：" + end.error};
    case ChildEnd::Kind::stopped:
      return ShellFailed{"命令被用户停止"};
    case ChildEnd::Kind::wait_failed:
      return ShellFailed{"重试等待失败：" + end.error};
    case ChildEnd::Kind::deadline:
      return ShellFailed{end.error};
    case ChildEnd::Kind::handed_over:
      return ShellHandedOver{end.handed.notice, end.handed.job_id};
    case ChildEnd::Kind::exited:
      break;
  }
  std::string err = readers.stderr_text();
  if (!end.drained) {
    err += fmt::format("\n[{}] process exited; output capture incomplete, partial output returned.\n", kShellHintTag);
  }
  ShellFinished finished;
  finished.stdout_text = bytes_to_text(readers.stdout_text());
  finished.stderr_text = bytes_to_text(err);
  finished.exited_normally = WIFEXITED(end.wait_status);
  finished.code = finished.exited_normally ? WEXITSTATUS(end.wait_status) : 0;
  finished.executor = std::move(executor);
  finished.cmd_line = request.cmd_line;
  finished.complete = readers.complete();
  return finished;
}

ChainReport run_and_chain(const std::vector<std::string>& raw_links, const ShellRunRequest& request) {
  using namespace shell_executors_detail;
  const tools_core::ToolContext& context = *request.call.context;
  const std::vector<std::string> links = trimmed_text_list(raw_links);
  std::vector<std::string> exec_list{"executor=and-chain"};
  auto exec_text = [&exec_list] {
    std::string out;
    for (std::size_t i = 0; i < exec_list.size(); ++i) out += (i ? "; " : "") + exec_list[i];
    return out;
  };
  std::string cwd = request.work_dir;
  std::string out_buffer;
  std::string err_buffer;
  bool complete = true;
  bool cmd_line = false;
  const std::string_view mode =
      context.sandbox ? agent_core::sandbox_mode_name(context.sandbox->mode) : std::string_view("off");
  auto failed = [&](std::string text, bool hinted = true) {
    if (hinted) text = append_failure_hint(std::move(text), {request.command, out_buffer, err_buffer, mode, std::nullopt});
    ChainReport report;
    report.full = text;
    report.compact = redact(context, std::move(text));
    report.is_error = true;
    report.complete = complete;
    report.executor = chain_label(exec_list.empty() ? std::nullopt : std::optional<std::string_view>(exec_list.back()));
    return report;
  };
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (!deadline_remaining_ms(request.deadline)) {
      return failed("(超时 / 被杀)\nerror: 命令链总 deadline 在启动前已耗尽，后续分段未执行", false);
    }
    const std::string bound = bind_skill_root(links[i], cwd, context);
    const std::string link = expand_runtime_variables(util::trim_unicode(bound));
    if (link.empty()) continue;
    if (auto target = cd_target(link)) {
      std::string joined = *target;
      if (!joined.starts_with('/')) joined = (std::filesystem::path(cwd) / joined).string();
      auto resolved = tools_core::resolve_tool_path(context, joined, tools_core::ToolPathMode::read);
      std::optional<std::string> refusal;
      if (!resolved) {
        refusal = "链式 cd 被拒绝：" + resolved.error();
      } else if (auto isolated = tools_core::check_subagent_write_isolation(context, *resolved); !isolated) {
        refusal = "链式 cd 被拒绝：" + isolated.error();
      } else if (std::error_code ec; !std::filesystem::is_directory(*resolved, ec)) {
        refusal = "目录不存在：" + *target;
      }
      if (refusal) {
        return failed(fmt::format("(exit 1)\nexec: {}\nerror: {}\nsegment[{}]: {}", exec_text(), *refusal, i, link));
      }
      std::error_code ec;
      auto canonical = std::filesystem::canonical(*resolved, ec);
      cwd = ec ? *resolved : canonical.string();
      exec_list.push_back(fmt::format("seg{}=cd", i));
      continue;
    }
    ShellRunRequest link_request = request;
    link_request.command = link;
    link_request.work_dir = cwd;
    const ShellRunOutcome outcome = run_shell_command(link_request);
    if (const auto* failure = std::get_if<ShellFailed>(&outcome)) {
      return failed(fmt::format("(exit 1)\nexec: {}\nerror: segment[{}] 失败：{}\nsegment: {}", exec_text(), i,
                                failure->message, link));
    }
    if (const auto* handed = std::get_if<ShellHandedOver>(&outcome)) {
      ChainReport report;
      report.full = handed->notice;
      report.compact = redact(context, handed->notice);
      report.handed_over = true;
      report.executor = "executor=and-chain";
      return report;
    }
    const auto& finished = std::get<ShellFinished>(outcome);
    exec_list.push_back(fmt::format("seg{}={}", i, finished.executor));
    cmd_line = cmd_line || finished.cmd_line;
    for (auto [text, buffer] : {std::pair{&finished.stdout_text, &out_buffer}, std::pair{&finished.stderr_text, &err_buffer}}) {
      if (text->empty()) continue;
      std::string section = buffer->empty() ? "" : "\n";
      section += fmt::format("--- segment[{}] ---\n{}", i, *text);
      complete = append_chain_output(*buffer, section) && complete;
    }
    complete = complete && finished.complete;
    if (finished.exited_normally && finished.code == 0) continue;
    std::string status = format_exit_status(finished.exited_normally, finished.code, cmd_line) +
                         fmt::format("\nexec: {}\nfailed_segment[{}]: {}", exec_text(), i, link);
    ChainReport report;
    report.full = format_command_output(context.sandbox.get(), status, out_buffer, err_buffer);
    report.compact = append_failure_hint(compact_line(status, out_buffer, err_buffer, request.command, request.call),
                                         {request.command, out_buffer, err_buffer, mode,
                                          finished.exited_normally ? std::optional<std::int64_t>(finished.code) : std::nullopt});
    report.stdout_text = out_buffer;
    report.stderr_text = err_buffer;
    report.is_error = true;
    report.complete = complete;
    report.executor = chain_label(exec_list.back());
    return report;
  }
  const std::string status = format_exit_status(true, 0, cmd_line) + "\nexec: " + exec_text();
  ChainReport report;
  report.full = format_command_output(context.sandbox.get(), status, out_buffer, err_buffer);
  report.compact = compact_line(status, out_buffer, err_buffer, request.command, request.call);
  report.complete = complete;
  report.executor = "executor=and-chain";
  return report;
}

}  // namespace hadrel::app::shell_tool
