// Background jobs: the process-wide registry of jobs (one record per job,
// kept for the life of the process), the start of a command as a job whose
// watcher thread runs it through the process runner in its own process group
// and settles its record, the stdin writer of a job, termination of one job
// or of a session's jobs, and the stop of every job at core shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_lib/tools/shell/shell_executors.hpp>
#include <hadrel_tools_core/types/tool_context.hpp>

namespace hadrel::util {
struct ProcessCommand;
}  // namespace hadrel::util

namespace hadrel::app::jobs {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kRunJobLimit = 4;
inline constexpr std::size_t kSessionJobLimit = 64;
inline constexpr std::size_t kStdinQueueChunks = 32;
inline constexpr std::string_view kJobIdAlphabet = "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

enum class JobState : std::uint8_t { running = 0, exited = 1, killed = 2 };
std::string_view job_state_word(JobState state) noexcept;

// The kill request read by the job's watcher, and the settlement broadcast
// that wakes every waiter. Shared by the record, the watcher and readers.
struct JobSignals {
  // Obeyed by the runner of the job's process, which then kills its group.
  std::shared_ptr<std::atomic<bool>> kill_requested = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;
  std::condition_variable settled;
  std::uint64_t settled_count = 0;

  void wake_settled();
};

// The writer of a job's standard input: a queue of at most 32 chunks drained
// by a thread of its own that writes each chunk whole. Closing drops the
// sender: the writer drains what is queued and closes the pipe.
class JobStdin {
 public:
  // Takes ownership of the pipe's write end.
  static std::shared_ptr<JobStdin> start(int write_fd);
  // "channel closed" or "no available capacity" on failure.
  std::expected<void, std::string> send(std::string bytes);
  void close();

  struct State;

 private:
  explicit JobStdin(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class JobStatusProjection;

// One job. Readers get copies; the shared handles stay shared.
struct JobRecord {
  std::string job_id;
  std::string run_id;
  std::string session_id;
  std::string command;
  std::string log_path;
  std::string pid_path;
  bool has_exit_code = false;
  std::int32_t exit_code = 0;
  Clock::time_point started_at{};
  std::shared_ptr<JobSignals> signals;
  std::shared_ptr<JobStdin> stdin_sender;
  std::shared_ptr<JobStatusProjection> projection;
  std::uint32_t pid = 0;
  bool exit_code_scope_cmd = false;
  bool notice_pending = false;
  JobState state = JobState::running;
};

// The held registry lock. A holder that leaves by an exception poisons the
// lock for good, since the records it was changing may be half done.
class JobRegistryGuard {
 public:
  JobRegistryGuard(std::mutex& mutex, std::atomic<bool>& poisoned)
      : lock_(mutex), poisoned_(&poisoned), exceptions_(std::uncaught_exceptions()) {}
  ~JobRegistryGuard() {
    if (std::uncaught_exceptions() > exceptions_) poisoned_->store(true);
  }
  JobRegistryGuard(const JobRegistryGuard&) = delete;
  JobRegistryGuard& operator=(const JobRegistryGuard&) = delete;
  bool poisoned() const noexcept { return poisoned_->load(); }

 private:
  std::unique_lock<std::mutex> lock_;
  std::atomic<bool>* poisoned_;
  int exceptions_;
};

// The process-wide registry. One mutex, held only for map work, flags and
// pid-file deletion; signals and publication happen after it is released.
class JobRegistry {
 public:
  // Sends SIGKILL to a job's process group (behind the kill guard).
  using GroupKiller = std::function<void(std::int32_t pid)>;

  JobRegistry();
  // Tests observe the group kills instead of sending them.
  explicit JobRegistry(GroupKiller kill_group) : kill_group_(std::move(kill_group)) {}

  static JobRegistry& instance();

  JobRegistryGuard lock_job_registry() { return JobRegistryGuard(mutex_, poisoned_); }

  std::size_t count_running_run_jobs(std::string_view run_id) const;
  std::size_t count_running_session_jobs(std::string_view session_id) const;
  std::size_t count_run_job_notices(std::string_view run_id) const;

  // Applies the run and session limits under the lock; the refusal text otherwise.
  std::expected<void, std::string> insert(JobRecord record);
  std::optional<JobRecord> lookup(std::string_view job_id) const;
  // The session's records in job-id byte order.
  std::vector<JobRecord> list(std::string_view session_id) const;
  std::expected<void, std::string> write_stdin(std::string_view job_id, std::string_view session_id,
                                               std::string bytes) const;
  // Marks the running job killed and asks its watcher to kill the process group.
  void terminate(std::string_view job_id, std::string_view session_id);
  // Marks the session's running jobs killed under the lock, then (lock
  // released) kills each job's process group and fires its kill notifier.
  // A poisoned lock leaves every job alone.
  void terminate_session(std::string_view session_id);
  // Called once by the watcher when the process is gone.
  void settle(std::string_view job_id, bool status_known, int wait_status);
  // Clears the notice flags of the session's records and returns those records.
  std::vector<JobRecord> take_completion_notices(std::string_view session_id);

  // Watchers register while they run so that shutdown can wait for them.
  void watcher_started();
  void watcher_finished();
  // Kills every running job and waits at most `grace` for the watchers to end;
  // answers how many jobs were asked to stop.
  std::size_t stop_all(std::chrono::milliseconds grace);

 private:
  void terminate_where(const std::function<bool(const JobRecord&)>& match);

  GroupKiller kill_group_;
  mutable std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::map<std::string, JobRecord, std::less<>> records_;
  std::condition_variable watchers_done_;
  std::size_t live_watchers_ = 0;
};

// The jobs directory of the call's session.
std::string session_jobs_dir(const tools_core::ToolContext& context);

// "[exit code: pending]", a line feed and the exit-code scope line.
std::string pending_exit_status(bool cmd_line);

struct StartedJob {
  std::string job_id;
  std::string log_path;
};

// Starts `command` (prepared by the shell tool) as a background job of the
// call's run: log file, stdin pipe, watcher, registration. The error is the
// text the tool answers.
std::expected<StartedJob, std::string> start_background_job(const tools_core::ToolContext& context,
                                                            const util::ProcessCommand& command,
                                                            std::string_view command_text, bool cmd_line);

// The time-out hand-over of a foreground child: refused for dangerous
// commands and when the run has four unfinished jobs; otherwise the captured
// output heads the job log "job-{id}.log", the rest follows live, and the job
// is registered. The error is the reason the child is killed instead.
std::expected<shell_tool::HandOverResult, std::string> hand_over_to_background_job(
    const tools_core::ToolContext& context, bool cmd_line, shell_tool::HandOverRequest& request);

// The answer of a successful hand-over.
std::string format_yield_notice(std::uint64_t budget_ms, std::string_view job_id, bool cmd_line);

// The answer of a successful background start.
std::string background_started_text(const StartedJob& job, bool cmd_line);

}  // namespace hadrel::app::jobs
