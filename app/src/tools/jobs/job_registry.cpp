#include <hadrel_lib/tools/jobs/job_registry.hpp>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <hadrel_agent_core/sandbox/sandbox_messages.hpp>
#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>
#include <hadrel_agent_core/sandbox/sandbox_profile.hpp>
#include <hadrel_lib/tools/jobs/job_status.hpp>
#include <hadrel_lib/tools/jobs/process_group_kill.hpp>
#include <hadrel_lib/tools/shell/child_run.hpp>
#include <hadrel_lib/tools/shell/shell_executors.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/process_runner.hpp>

namespace hadrel::app::jobs {

namespace job_registry_detail {

// A job runs until it ends or is stopped; the runner still wants a bound.
constexpr auto kJobLifetimeBound = std::chrono::hours(24 * 365);
constexpr auto kJobDrainGrace = std::chrono::seconds(1);

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void remove_pid_file(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::string run_limit_text() {
  return fmt::format("本 run 已有 {} 个未完成后台 job。请先 job_output 收割后再启动。", kRunJobLimit);
}

std::string session_limit_text() {
  return fmt::format("本会话已有 {} 个未完成后台进程。请先 job_output 收割后再启动。", kSessionJobLimit);
}

std::uint64_t epoch_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace job_registry_detail

std::string_view job_state_word(JobState state) noexcept {
  switch (state) {
    case JobState::running:
      return "running";
    case JobState::exited:
      return "exited";
    case JobState::killed:
      return "killed";
  }
  return "running";
}

void JobSignals::wake_settled() {
  {
    std::lock_guard lock(mutex);
    ++settled_count;
  }
  settled.notify_all();
}

struct JobStdin::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> queue;
  bool sender_closed = false;
  bool writer_ended = false;
  int fd = -1;
};

std::shared_ptr<JobStdin> JobStdin::start(int write_fd) {
  auto state = std::make_shared<State>();
  state->fd = write_fd;
  std::thread([state] {
    for (;;) {
      std::string chunk;
      {
        std::unique_lock lock(state->mutex);
        state->ready.wait(lock, [&] { return !state->queue.empty() || state->sender_closed; });
        if (state->queue.empty()) break;
        chunk = std::move(state->queue.front());
        state->queue.pop_front();
      }
      std::string_view rest = chunk;
      bool failed = false;
      while (!rest.empty()) {
        const ssize_t n = ::write(state->fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          failed = true;
          break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      if (failed) break;
    }
    std::lock_guard lock(state->mutex);
    state->writer_ended = true;
    state->queue.clear();
    ::close(state->fd);
  }).detach();
  return std::shared_ptr<JobStdin>(new JobStdin(std::move(state)));
}

std::expected<void, std::string> JobStdin::send(std::string bytes) {
  std::lock_guard lock(state_->mutex);
  if (state_->sender_closed || state_->writer_ended) return std::unexpected(std::string("channel closed"));
  if (state_->queue.size() >= kStdinQueueChunks) return std::unexpected(std::string("no available capacity"));
  state_->queue.push_back(std::move(bytes));
  state_->ready.notify_one();
  return {};
}

void JobStdin::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_closed = true;
  }
  state_->ready.notify_one();
}

JobRegistry::JobRegistry()
    : kill_group_([](std::int32_t pid) { kill_process_group(SpawnMode::process_group, pid); }) {}

JobRegistry& JobRegistry::instance() {
  // Never destroyed: detached watchers may still settle their jobs while the process exits.
  static JobRegistry* const registry = new JobRegistry();
  return *registry;
}

std::size_t JobRegistry::count_running_run_jobs(std::string_view run_id) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, record] : records_) n += record.run_id == run_id && record.state == JobState::running;
  return n;
}

std::size_t JobRegistry::count_running_session_jobs(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, record] : records_) n += record.session_id == session_id && record.state == JobState::running;
  return n;
}

std::size_t JobRegistry::count_run_job_notices(std::string_view run_id) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, record] : records_) n += record.run_id == run_id && record.notice_pending;
  return n;
}

std::expected<void, std::string> JobRegistry::insert(JobRecord record) {
  std::lock_guard lock(mutex_);
  std::size_t run_jobs = 0;
  std::size_t session_jobs = 0;
  for (const auto& [id, other] : records_) {
    if (other.state != JobState::running) continue;
    run_jobs += other.run_id == record.run_id;
    session_jobs += other.session_id == record.session_id;
  }
  if (run_jobs >= kRunJobLimit) return std::unexpected(job_registry_detail::run_limit_text());
  if (session_jobs >= kSessionJobLimit) return std::unexpected(job_registry_detail::session_limit_text());
  std::string id = record.job_id;
  records_.insert_or_assign(std::move(id), std::move(record));
  return {};
}

std::optional<JobRecord> JobRegistry::lookup(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(job_id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::vector<JobRecord> JobRegistry::list(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  std::vector<JobRecord> out;
  for (const auto& [id, record] : records_) {
    if (record.session_id == session_id) out.push_back(record);
  }
  return out;
}

std::expected<void, std::string> JobRegistry::write_stdin(std::string_view job_id, std::string_view session_id,
                                                          std::string bytes) const {
  auto record = lookup(job_id);
  if (!record) return std::unexpected(fmt::format("未知 job：{}", job_id));
  if (record->session_id != session_id) return std::unexpected(std::string("job 不属于当前会话"));
  if (record->state != JobState::running) return std::unexpected(fmt::format("job {} 已不在运行", job_id));
  if (!record->stdin_sender) {
    return std::unexpected(
        fmt::format("job {} 没有 stdin（进程以关闭的标准输入启动）。新后台 job 才会挂 stdin。", job_id));
  }
  auto sent = record->stdin_sender->send(std::move(bytes));
  if (!sent) return std::unexpected(fmt::format("写入 job stdin 失败：{}", sent.error()));
  return {};
}

void JobRegistry::terminate_where(const std::function<bool(const JobRecord&)>& match) {
  std::vector<std::pair<std::uint32_t, std::shared_ptr<JobSignals>>> taken;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, record] : records_) {
      if (record.state != JobState::running || !match(record)) continue;
      record.notice_pending = true;
      record.state = JobState::killed;
      job_registry_detail::remove_pid_file(record.pid_path);
      record.signals->wake_settled();
      taken.emplace_back(record.pid, record.signals);
    }
  }
  for (const auto& [pid, signals] : taken) {
    // The watcher's runner kills the process group the job leads; a pid below
    // 2 would name no group of ours and is never signalled.
    if (pid < 2) util::logger("tolvane::jobs")->warn("refused job terminate pid={}", pid);
    signals->kill_requested->store(true);
  }
}

void JobRegistry::terminate(std::string_view job_id, std::string_view session_id) {
  terminate_where([&](const JobRecord& r) { return r.job_id == job_id && r.session_id == session_id; });
}

void JobRegistry::terminate_session(std::string_view session_id) {
  std::vector<std::pair<std::int32_t, std::shared_ptr<JobSignals>>> taken;
  {
    auto guard = lock_job_registry();
    if (guard.poisoned()) return;
    for (auto& [id, record] : records_) {
      if (record.state != JobState::running || record.session_id != session_id) continue;
      record.notice_pending = true;
      record.state = JobState::killed;
      job_registry_detail::remove_pid_file(record.pid_path);
      record.signals->wake_settled();
      taken.emplace_back(static_cast<std::int32_t>(record.pid), record.signals);
    }
  }
  // No signal while the lock is held: a watcher settling its exit needs it.
  for (auto& [pid, signals] : taken) {
    if (pid > 1) {
      kill_group_(pid);
    } else {
      util::logger("tolvane::jobs")->warn("refused job terminate pid={}", pid);
    }
    signals->kill_requested->store(true);
    signals.reset();
  }
}

void JobRegistry::settle(std::string_view job_id, bool status_known, int wait_status) {
  std::shared_ptr<JobStatusProjection> projection;
  std::string log_path;
  PublishedJobState published = PublishedJobState::exited;
  std::optional<std::int32_t> exit_code;
  std::shared_ptr<JobStdin> sender;
  {
    std::lock_guard lock(mutex_);
    auto it = records_.find(job_id);
    if (it == records_.end()) return;
    JobRecord& record = it->second;
    if (record.state == JobState::running) {
      record.state = JobState::exited;
      if (status_known && WIFEXITED(wait_status)) {
        record.has_exit_code = true;
        record.exit_code = WEXITSTATUS(wait_status);
      }
    }
    record.notice_pending = true;
    sender = std::move(record.stdin_sender);
    record.stdin_sender.reset();
    job_registry_detail::remove_pid_file(record.pid_path);
    record.signals->wake_settled();
    published = record.state == JobState::killed ? PublishedJobState::killed : PublishedJobState::exited;
    if (!status_known) published = PublishedJobState::unknown;
    if (record.has_exit_code) exit_code = record.exit_code;
    projection = std::move(record.projection);
    record.projection.reset();
    log_path = record.log_path;
  }
  if (sender) sender->close();
  if (projection) projection->publish(job_id, published, exit_code, projection->last_output_at_ms(log_path));
}

std::vector<JobRecord> JobRegistry::take_completion_notices(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  std::vector<JobRecord> out;
  for (auto& [id, record] : records_) {
    if (record.session_id != session_id || !record.notice_pending) continue;
    record.notice_pending = false;
    out.push_back(record);
  }
  return out;
}

void JobRegistry::watcher_started() {
  std::lock_guard lock(mutex_);
  ++live_watchers_;
}

void JobRegistry::watcher_finished() {
  {
    std::lock_guard lock(mutex_);
    --live_watchers_;
  }
  watchers_done_.notify_all();
}

std::size_t JobRegistry::stop_all(std::chrono::milliseconds grace) {
  std::size_t asked = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, record] : records_) asked += record.state == JobState::running;
  }
  terminate_where([](const JobRecord&) { return true; });
  std::unique_lock lock(mutex_);
  watchers_done_.wait_for(lock, grace, [this] { return live_watchers_ == 0; });
  return asked;
}

std::string session_jobs_dir(const tools_core::ToolContext& context) {
  const std::string& base = context.session_files_dir.empty() ? context.data_dir : context.session_files_dir;
  return (std::filesystem::path(base) / "sessions" / context.session_id / "jobs").string();
}

std::string pending_exit_status(bool cmd_line) {
  return "[exit code: pending]\n" + shell_tool::exit_code_scope_note(cmd_line);
}

std::expected<StartedJob, std::string> start_background_job(const tools_core::ToolContext& context,
                                                            const util::ProcessCommand& command,
                                                            std::string_view command_text, bool cmd_line) {
  using namespace job_registry_detail;
  namespace fs = std::filesystem;
  JobRegistry& registry = JobRegistry::instance();
  const fs::path dir = session_jobs_dir(context);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("无法创建 jobs 目录：" + ec.message());
  const fs::path log_path = dir / fmt::format("job-{}-{}.log", epoch_millis(), util::generate_nanoid(kJobIdAlphabet, 10));
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (log_fd < 0) return std::unexpected("无法创建 job 日志：" + std::error_code(errno, std::generic_category()).message());
  int stdin_pipe[2];
  if (::pipe2(stdin_pipe, O_CLOEXEC) != 0) {
    const std::string why = std::error_code(errno, std::generic_category()).message();
    ::close(log_fd);
    return std::unexpected(agent_core::sandbox_start_failed_message("后台：" + why, "off"));
  }
  auto child = std::make_shared<util::ProcessCommand>(command);
  child->stdin_fd = stdin_pipe[0];
  auto signals = std::make_shared<JobSignals>();
  auto run = std::make_shared<shell_tool::ChildRun>();
  run->kill = signals->kill_requested;
  // Closed when the runner is done with the output.
  auto log = std::shared_ptr<int>(new int(log_fd), [](int* fd) {
    ::close(*fd);
    delete fd;
  });
  util::ProcessIo io;
  io.capture_cap = 0;
  io.exit_drain_grace = kJobDrainGrace;
  io.on_output = [log](util::ProcessStream, std::string_view chunk) { write_all(*log, chunk); };
  registry.watcher_started();
  shell_tool::start_child_run(run, child, kJobLifetimeBound, std::move(io));
  log.reset();

  std::unique_lock run_lock(run->mutex);
  const bool running = run->wait_started(run_lock);
  // The child holds its own copy of the read end now.
  ::close(stdin_pipe[0]);
  if (!running) {
    const std::string why = run->result && !*run->result ? run->result->error().message : std::string("no start");
    run_lock.unlock();
    registry.watcher_finished();
    ::close(stdin_pipe[1]);
    const std::string_view mode =
        context.sandbox ? agent_core::sandbox_mode_name(context.sandbox->mode) : std::string_view("off");
    return std::unexpected(agent_core::sandbox_start_failed_message("后台：" + why, mode));
  }
  const int pid = run->pid;
  run_lock.unlock();
  // Whoever learns of the end last settles the job: the runner once it is adopted below, or this
  // thread when the child ended before that.
  auto adopt = [&run](std::function<void(bool, int)> finished) {
    std::unique_lock lock(run->mutex);
    if (!run->done) {
      run->on_finished = std::move(finished);
      return;
    }
    const auto& done = *run->result;
    const bool known = done.has_value() || done.error().kind == util::ProcessErrorKind::interrupted;
    const int status = done ? done->status : SIGKILL;
    lock.unlock();
    finished(known, status);
  };
  JobRecord record;
  record.job_id = util::generate_nanoid(kJobIdAlphabet, 10);
  record.run_id = context.run_id;
  record.session_id = context.session_id;
  record.command = std::string(command_text);
  record.log_path = log_path.string();
  record.pid_path = (dir / (record.job_id + ".pid")).string();
  record.started_at = Clock::now();
  record.signals = signals;
  record.stdin_sender = JobStdin::start(stdin_pipe[1]);
  record.projection = JobStatusProjection::create(context, 0);
  record.pid = static_cast<std::uint32_t>(pid);
  record.exit_code_scope_cmd = cmd_line;
  {
    std::ofstream pid_file(record.pid_path, std::ios::binary | std::ios::trunc);
    pid_file << pid;
  }
  const std::string job_id = record.job_id;
  auto projection = record.projection;
  auto sender = record.stdin_sender;
  if (auto inserted = registry.insert(std::move(record)); !inserted) {
    signals->kill_requested->store(true);
    sender->close();
    remove_pid_file((dir / (job_id + ".pid")).string());
    adopt([](bool, int) { JobRegistry::instance().watcher_finished(); });
    return std::unexpected(std::move(inserted.error()));
  }
  if (projection) {
    projection->publish(job_id, PublishedJobState::running, std::nullopt, projection->last_output_at_ms(log_path));
  }
  adopt([job_id](bool known, int status) {
    JobRegistry::instance().settle(job_id, known, status);
    JobRegistry::instance().watcher_finished();
  });
  return StartedJob{job_id, log_path.string()};
}

std::string background_started_text(const StartedJob& job, bool cmd_line) {
  return fmt::format(
      "Started background job {0}.\n{1}\nlog: {2}\nUse job_output(jobId=\"{0}\", waitForExit=true) for a finite "
      "job's final result, or wait=true for progress logs. Keep the same jobId while it runs. Do not poll with sleep.",
      job.job_id, pending_exit_status(cmd_line), job.log_path);
}

}  // namespace hadrel::app::jobs
