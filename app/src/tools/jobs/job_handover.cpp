#include <hadrel_lib/tools/jobs/job_registry.hpp>

#include <filesystem>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <hadrel_agent_core/shell/permission_mode.hpp>
#include <hadrel_agent_core/shell/risk_classify.hpp>
#include <hadrel_lib/tools/jobs/job_status.hpp>
#include <hadrel_lib/tools/shell/output_capture.hpp>
#include <hadrel_lib/tools/shell/runtime_rewrite.hpp>
#include <hadrel_lib/tools/shell/shell_context.hpp>
#include <hadrel_util/ids.hpp>

namespace hadrel::app::jobs {

namespace job_handover_detail {

constexpr std::string_view kLiveMarker = "--- live ---\n";
constexpr std::uint64_t kHandOverLogBaseline = 13;
// The output pumps of an adopted child end with its runner; its log then gets the exit trailer.

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string log_header(const std::string& out, const std::string& err) {
  std::string header;
  for (const auto& [name, text] : {std::pair{"stdout:\n", &out}, std::pair{"stderr:\n", &err}}) {
    if (text->empty()) continue;
    header += name;
    header += *text;
    if (!text->ends_with('\n')) header += '\n';
  }
  header += kLiveMarker;
  return header;
}

}  // namespace job_handover_detail

std::string format_yield_notice(std::uint64_t budget_ms, std::string_view job_id, bool cmd_line) {
  return fmt::format(
      "[yield] 本次等待预算 {0}ms 已到，已转为后台 job {1}，进程未终止。\n{2}\n用 job_output(jobId=\"{1}\", "
      "waitForExit=true) 等待有限作业退出，或用 wait=true 等待新日志。单次最多等待 300s；仍在运行时继续使用同一 job ID。",
      budget_ms, job_id, pending_exit_status(cmd_line));
}

std::expected<shell_tool::HandOverResult, std::string> hand_over_to_background_job(
    const tools_core::ToolContext& context, bool cmd_line, shell_tool::HandOverRequest& request) {
  using namespace job_handover_detail;
  namespace fs = std::filesystem;
  const agent_core::ShellRiskVerdict verdict = agent_core::classify_shell_risk(
      shell_tool::expand_runtime_variables(request.command), shell_tool::shell_risk_context(context));
  if (verdict.level >= 3 || agent_core::is_high_risk_permission_key(verdict.permission_key)) {
    return std::unexpected(fmt::format("命令执行超时（已终止）；危险命令超时仍终止（{}）", verdict.permission_key));
  }
  JobRegistry& registry = JobRegistry::instance();
  if (registry.count_running_run_jobs(context.run_id) >= kRunJobLimit) {
    return std::unexpected(fmt::format("命令执行超时（已终止）；本 run 已有 {} 个未完成后台 job", kRunJobLimit));
  }
  auto failed = [](std::string why) { return std::unexpected("命令执行超时且无法转后台：" + why); };
  if (registry.count_running_run_jobs(context.run_id) >= kRunJobLimit) {
    return failed(fmt::format("本 run 已有 {} 个未完成后台 job。请先 job_output 收割后再启动。", kRunJobLimit));
  }
  if (registry.count_running_session_jobs(context.session_id) >= kSessionJobLimit) {
    return failed(fmt::format("本会话已有 {} 个未完成后台进程。请先 job_output 收割后再启动。", kSessionJobLimit));
  }
  const std::string job_id = util::generate_nanoid(kJobIdAlphabet, 10);
  const fs::path dir = session_jobs_dir(context);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failed("无法创建 jobs 目录：" + ec.message());
  const fs::path log_path = dir / fmt::format("job-{}.log", job_id);
  auto log = std::make_shared<shell_tool::LiveLog>();
  log->fd = util::UniqueFd(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!log->fd) return failed("无法创建 job 日志：" + errno_text());
  const std::string header = log_header(request.stdout_shared->finish(), request.stderr_shared->finish());
  if (!write_all(log->fd.get(), header)) return failed("写 job 日志：" + errno_text());
  request.stdout_shared->attach_live_log(log);
  request.stderr_shared->attach_live_log(log);

  JobRecord record;
  record.job_id = job_id;
  record.run_id = context.run_id;
  record.session_id = context.session_id;
  record.command = request.command;
  record.log_path = log_path.string();
  record.pid_path = (dir / (job_id + ".pid")).string();
  record.started_at = Clock::now();
  record.signals = std::make_shared<JobSignals>();
  record.signals->kill_requested = request.kill_requested;
  record.projection = JobStatusProjection::create(context, kHandOverLogBaseline);
  record.pid = request.pid > 0 ? static_cast<std::uint32_t>(request.pid) : 0;
  record.exit_code_scope_cmd = cmd_line;
  {
    std::ofstream pid_file(record.pid_path, std::ios::binary | std::ios::trunc);
    pid_file << request.pid;
  }
  auto projection = record.projection;
  const std::string pid_path = record.pid_path;
  if (auto inserted = registry.insert(std::move(record)); !inserted) {
    std::error_code ignored;
    fs::remove(pid_path, ignored);
    return failed(std::move(inserted.error()));
  }
  registry.watcher_started();
  request.on_finished = [job_id, log_path = log_path.string(), cmd_line](bool known, int status) {
    struct Finished {
      ~Finished() { JobRegistry::instance().watcher_finished(); }
    } finished;
    JobRegistry::instance().settle(job_id, known, status);
    // The trailer goes to an existing log only; a removed log is not created again.
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    const std::string exit_text = known && WIFEXITED(status) ? fmt::format("[exit code: {}]", WEXITSTATUS(status))
                                                             : std::string("[exit code: pending]");
    (void)write_all(fd, "\n" + exit_text + "\n" + shell_tool::exit_code_scope_note(cmd_line) + "\n");
    ::close(fd);
  };
  if (projection) {
    projection->publish(job_id, PublishedJobState::running, std::nullopt, projection->last_output_at_ms(log_path));
  }
  return shell_tool::HandOverResult{job_id, format_yield_notice(request.budget_ms, job_id, cmd_line)};
}

}  // namespace hadrel::app::jobs
