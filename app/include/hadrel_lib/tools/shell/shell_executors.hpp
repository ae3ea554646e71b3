// The executors of `run_command`: the single-command executor that prepares,
// starts, supervises and reaps one child under a deadline, the and-chain
// executor that runs "A && B && C" link by link, and the text operations that
// build the tool's answer (exit lines, stdout and stderr sections, chain
// buffers). The executors block their thread: callers run them on the
// blocking pool. Children run through the process runner in a process group
// of their own, which is killed on the deadline, a user stop or any way out.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <hadrel_tools_core/types/tool_context.hpp>
#include <hadrel_tools_core/types/tool_records.hpp>

namespace hadrel::util {
struct ProcessCommand;
}  // namespace hadrel::util

namespace hadrel::app::shell_tool {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kShellHintTag = "tolvane-shell-hint";
inline constexpr std::size_t kCompactStreamBytes = 8192;
inline constexpr std::size_t kChainBufferBytes = 262'144;
inline constexpr std::size_t kChainTailBytes = 131'072;
inline constexpr std::uint64_t kCompleteStreamBytes = 524'288;
inline constexpr auto kReaderGrace = std::chrono::seconds(1);

// Whole milliseconds left (at least 1); none once the deadline is reached.
std::optional<std::uint64_t> deadline_remaining_ms(Clock::time_point deadline, Clock::time_point now = Clock::now());

// "[exitCodeScope: process]", or for a Windows cmd line the cmd-last-command scope and its note.
std::string exit_code_scope_note(bool cmd_line);
// "(exit N)\n[exit code: N]" or "(超时 / 被杀)\n[exit code: ?]", then the scope line.
std::string format_exit_status(bool exited_normally, int code, bool cmd_line);
// Status lines and the sections, terminal controls stripped, secrets and host paths redacted.
std::string format_command_output(const agent_core::SandboxPathPolicy* policy, std::string_view status_lines,
                                  std::string_view stdout_text, std::string_view stderr_text);
// The cleaned stream cut to 8192 bytes keeping its head and tail.
std::string compact_stream(std::string_view text, std::string_view command_line, bool clean);

std::optional<std::vector<std::string>> split_and_chain(std::string_view line);
// Appends; past 262144 bytes keeps the last 131072 behind a marker and answers false.
bool append_chain_output(std::string& buffer, std::string_view text);
std::string chain_label(std::optional<std::string_view> word);
std::vector<std::string> trimmed_text_list(const std::vector<std::string>& texts);
std::string bytes_to_text(std::string_view bytes);
// An error result without a full report gets this one.
tools_core::ToolOutput attach_full_report(tools_core::ToolOutput result, std::string full_report, bool complete);

class SharedOutput;

// What the time-out hand-over takes from a child that is still running at its
// deadline. Output is held back while the hand-over runs, so nothing the
// child writes meanwhile is lost or doubled.
struct HandOverRequest {
  std::string command;  // the command line the executor started
  int pid = -1;
  std::shared_ptr<SharedOutput> stdout_shared;
  std::shared_ptr<SharedOutput> stderr_shared;
  std::uint64_t budget_ms = 0;  // left when the wait began
  // The kill request the child's runner obeys once it belongs to a job.
  std::shared_ptr<std::atomic<bool>> kill_requested;
  // Set by a successful hand-over; called once when the child is gone, with
  // whether its wait status is known and the status.
  std::function<void(bool, int)> on_finished;
};

struct HandOverResult {
  std::string job_id;
  std::string notice;  // the answer of the call
};

// What a command's start needs of its call.
struct ShellCall {
  const tools_core::ToolContext* context = nullptr;
  // Asked about every 10 ms while a child runs: the run's stop, or the call being dropped.
  std::function<bool()> stopped;
  bool clean_output = true;
  // Clock for the live batching of output events.
  std::function<Clock::time_point()> now = Clock::now;
  // At the deadline: the hand-over to a background job, or the reason the
  // child is killed instead. Unset: the child is killed.
  std::function<std::expected<HandOverResult, std::string>(HandOverRequest&)> hand_over;
};

// A child ready to start: the process runner's command and the sandbox note.
struct PreparedChild {
  std::shared_ptr<util::ProcessCommand> command;
  std::string text;  // the command line it runs
  std::optional<std::string> sandbox_note;
  std::string executor;  // "executor=sh" or a managed runtime's word
};

// The text in `cwd` (through "sh -c" rewritten for the managed runtimes, or
// started directly under one) with the environment of the run's skills and
// managed runtimes (host stdio variables removed) under the run's sandbox;
// the error is the sandbox's refusal text.
std::expected<PreparedChild, std::string> prepare_shell_child(std::string_view text, std::string_view cwd,
                                                              const tools_core::ToolContext& context);

// How a supervised child ended.
struct ChildEnd {
  enum class Kind { exited, deadline, handed_over, stopped, spawn_failed, wait_failed } kind = Kind::exited;
  int wait_status = 0;
  bool drained = true;
  std::string error;  // for `deadline`: why the child was not handed over
  HandOverResult handed;
};

struct StreamReaders;

// Starts and supervises the child until it exits (then waits at most one
// second for its pipes), the deadline passes or the call is stopped. At the
// deadline the call's hand-over may adopt the child as a background job;
// otherwise the whole process group is killed before it returns.
ChildEnd run_child(const PreparedChild& child, Clock::time_point deadline, const ShellCall& call,
                   StreamReaders& readers);

// The two readers of one foreground child.
struct StreamReaders {
  StreamReaders(const ShellCall& call, bool live, std::size_t read_size);
  ~StreamReaders();
  StreamReaders(const StreamReaders&) = delete;
  StreamReaders& operator=(const StreamReaders&) = delete;

  struct Impl;
  std::unique_ptr<Impl> impl;
  std::string stdout_text() const;
  std::string stderr_text() const;
  bool complete() const;  // both read to their end, neither capture past 524288 bytes
};

struct ShellRunRequest {
  std::string command;
  std::string work_dir;
  Clock::time_point deadline;
  ShellCall call;
  bool cmd_line = false;
};

struct ShellFinished {
  std::string stdout_text;
  std::string stderr_text;
  bool exited_normally = false;
  int code = 0;
  std::string executor;
  bool cmd_line = false;
  bool complete = false;
};
struct ShellHandedOver {
  std::string notice;
  std::string job_id;
};
struct ShellFailed {
  std::string message;
};
using ShellRunOutcome = std::variant<ShellFinished, ShellHandedOver, ShellFailed>;

ShellRunOutcome run_shell_command(const ShellRunRequest& request);

struct ChainReport {
  std::string full;
  std::string compact;
  // The chain's output buffers when a link failed, for the dependency repair.
  std::string stdout_text;
  std::string stderr_text;
  bool is_error = false;
  bool complete = true;
  bool handed_over = false;  // a link became a background job and may still write
  std::string executor;
};

// REQUIRES: `links` as `split_and_chain` gave them.
ChainReport run_and_chain(const std::vector<std::string>& links, const ShellRunRequest& request);

}  // namespace hadrel::app::shell_tool
