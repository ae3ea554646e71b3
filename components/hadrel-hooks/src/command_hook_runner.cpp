#include <hadrel_hooks/command_hook_runner.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <system_error>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <hadrel_hooks/sandboxed_spawn.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/runtime.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_util/utf8_lossy.hpp>

namespace hadrel::hooks {
namespace hook_runner_detail {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

constexpr std::size_t kReadChunk = 8192;

struct StreamCapture {
  std::string bytes;
  bool truncated = false;
  std::error_code error;
};

struct ExitResult {
  int exit_code = 0;
  std::error_code error;
};

struct IoResults {
  std::error_code write_error;
  ExitResult exit;
  StreamCapture out;
  StreamCapture err;
};

HookError hook_error(std::string_view code, std::string message) { return HookError{std::string(code), std::move(message)}; }

std::error_code errno_code(int error) { return {error, std::generic_category()}; }

// A write that fails with EPIPE instead of raising SIGPIPE, whatever the
// process's disposition of SIGPIPE is.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size, int& error) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);
  const ssize_t written = ::write(fd, data, size);
  error = written < 0 ? errno : 0;
  if (written < 0 && error == EPIPE && !already_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

asio::awaitable<std::error_code> write_input(stream_descriptor& input, const std::string& text) {
  std::size_t offset = 0;
  std::error_code failure;
  while (offset < text.size()) {
    int error = 0;
    const ssize_t written = write_without_sigpipe(input.native_handle(), text.data() + offset, text.size() - offset, error);
    if (written > 0) {
      offset += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && error == EINTR) continue;
    if (written < 0 && error != EAGAIN && error != EWOULDBLOCK) {
      failure = errno_code(error);
      break;
    }
    boost::system::error_code wait_error;
    co_await input.async_wait(stream_descriptor::wait_write, asio::redirect_error(asio::use_awaitable, wait_error));
    if (wait_error) {
      failure = wait_error;
      break;
    }
  }
  boost::system::error_code ignored;
  input.close(ignored);
  co_return failure;
}

// Reads to the end of the stream: only `cap` bytes are kept, the rest is
// drained so the child never blocks on a full pipe.
asio::awaitable<StreamCapture> read_capped(stream_descriptor& stream, std::size_t cap) {
  StreamCapture capture;
  std::array<char, kReadChunk> chunk{};
  for (;;) {
    boost::system::error_code error;
    const std::size_t got =
        co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
    if (got > 0) {
      const std::size_t room = cap - std::min(cap, capture.bytes.size());
      capture.bytes.append(chunk.data(), std::min(room, got));
      if (got > room) capture.truncated = true;
    }
    if (error == asio::error::eof) break;
    if (error) {
      capture.error = error;
      break;
    }
  }
  co_return capture;
}

asio::awaitable<ExitResult> wait_exit(stream_descriptor& pidfd, SpawnedChild& child) {
  ExitResult result;
  for (;;) {
    const auto reaped = child.try_reap();
    if (reaped.error != 0) {
      result.error = errno_code(reaped.error);
      co_return result;
    }
    if (reaped.exited) {
      result.exit_code = reaped.exit_code;
      co_return result;
    }
    boost::system::error_code error;
    co_await pidfd.async_wait(stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      result.error = error;
      co_return result;
    }
  }
}

asio::awaitable<IoResults> run_io(stream_descriptor& input, stream_descriptor& out, stream_descriptor& err,
                                  stream_descriptor& pidfd, SpawnedChild& child, const CommandHookRun& run) {
  auto executor = co_await asio::this_coro::executor;
  // Each job catches its own failures, so the exception slots stay empty.
  auto [order, e1, write_error, e2, out_capture, e3, err_capture, e4, exit] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, write_input(input, run.stdin_text), asio::deferred),
          asio::co_spawn(executor, read_capped(out, run.stdout_cap), asio::deferred),
          asio::co_spawn(executor, read_capped(err, run.stderr_cap), asio::deferred),
          asio::co_spawn(executor, wait_exit(pidfd, child), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (const auto& failure : {e1, e2, e3, e4}) {
    if (failure) std::rethrow_exception(failure);
  }
  co_return IoResults{write_error, exit, std::move(out_capture), std::move(err_capture)};
}

enum class RaceEnd { finished, cancelled, timed_out };

// The I/O against the run's cancellation and the deadline; the losers are
// cancelled (the I/O jobs stop at their next wait).
asio::awaitable<std::pair<RaceEnd, IoResults>> race_io(stream_descriptor& input, stream_descriptor& out,
                                                       stream_descriptor& err, stream_descriptor& pidfd,
                                                       SpawnedChild& child, const CommandHookRun& run) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, run.deadline);
  // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
  auto io = run_io(input, out, err, pidfd, child, run);
  auto cancelled = run.cancel.cancelled();
  auto expired = timer.async_wait(asio::use_awaitable);
  auto race = std::move(io) || std::move(cancelled) || std::move(expired);
  auto ended = co_await std::move(race);
  switch (ended.index()) {
    case 0:
      co_return std::pair{RaceEnd::finished, std::get<0>(std::move(ended))};
    case 1:
      co_return std::pair{RaceEnd::cancelled, IoResults{}};
    default:
      co_return std::pair{RaceEnd::timed_out, IoResults{}};
  }
}

// SIGTERM to the group, then up to `grace` for the leader to exit; the
// handle's drop kills whatever is left.
asio::awaitable<void> end_group(stream_descriptor& pidfd, SpawnedChild& child, std::chrono::milliseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  child.signal_group(SIGTERM);
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  auto exited = wait_exit(pidfd, child);
  auto expired = timer.async_wait(asio::use_awaitable);
  auto race = std::move(exited) || std::move(expired);
  (void)co_await std::move(race);
}

// A named function: a lambda coroutine has no linkage, which unity builds warn
// about in the frame holding it.
asio::awaitable<std::error_code> create_data_dir(std::string path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  co_return ec;
}

asio::awaitable<std::error_code> ensure_data_dir(const std::string& path) {
  util::Runtime* runtime = util::Runtime::current();
  if (runtime == nullptr) co_return co_await create_data_dir(path);
  co_return co_await asio::co_spawn(runtime->blocking_executor(), create_data_dir(path), asio::use_awaitable);
}

ChildCommand build_command(const CommandHookRun& run) {
  ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", run.command};
  command.cwd = run.cwd;
  for (auto name : kHookInheritedEnv) {
    if (auto value = util::env_var(std::string(name).c_str())) set_child_env(command, name, *value);
  }
  for (const auto& [name, value] : run.extra_env) set_child_env(command, name, value);
  set_child_env(command, "CODEX_PLUGIN_ROOT", run.plugin_root);
  set_child_env(command, "CODEX_PLUGIN_DATA", run.plugin_data);
  return command;
}

}  // namespace hook_runner_detail

boost::asio::awaitable<std::expected<CommandHookOutput, HookError>> run_command_hook(CommandHookRun run) {
  using namespace hook_runner_detail;
  if (auto ec = co_await ensure_data_dir(run.plugin_data); ec) {
    co_return std::unexpected(hook_error("HOOK_DATA_UNAVAILABLE", ec.message()));
  }
  if (util::is_blank(run.command)) co_return std::unexpected(hook_error("HOOK_COMMAND_INVALID", "插件命令为空"));

  ChildCommand command = build_command(run);
  const SandboxPreparation preparation = prepare_sandboxed_command(command, run.sandbox);
  if (preparation.kind == SandboxPreparation::Kind::unavailable) {
    co_return std::unexpected(hook_error("HOOK_SANDBOX_UNAVAILABLE", "插件命令尚未接入Windows AppContainer启动端口"));
  }
  if (preparation.kind == SandboxPreparation::Kind::denied) {
    co_return std::unexpected(hook_error("HOOK_SANDBOX_DENIED", preparation.reason));
  }
  auto spawned = spawn_child(command);
  if (!spawned) co_return std::unexpected(hook_error("HOOK_SPAWN_FAILED", std::move(spawned.error())));
  SpawnedChild child = std::move(*spawned);
  if (auto note = sandbox_enforcement_note(preparation)) {
    util::logger("tolvane::plugins::hooks")->debug("hook sandbox: {}", *note);
  }

  auto executor = co_await asio::this_coro::executor;
  util::UniqueFd in_fd = child.take_stdin();
  util::UniqueFd out_fd = child.take_stdout();
  util::UniqueFd err_fd = child.take_stderr();
  if (!in_fd) co_return std::unexpected(hook_error("HOOK_STDIN_FAILED", "Hook子进程没有stdin"));
  if (!out_fd) co_return std::unexpected(hook_error("HOOK_STDOUT_FAILED", "Hook子进程没有stdout"));
  if (!err_fd) co_return std::unexpected(hook_error("HOOK_STDERR_FAILED", "Hook子进程没有stderr"));
  stream_descriptor input(executor, in_fd.release());
  stream_descriptor out(executor, out_fd.release());
  stream_descriptor err(executor, err_fd.release());
  // The pidfd stays owned by the child handle; the descriptor only borrows it.
  stream_descriptor pidfd(executor, ::dup(child.pidfd()));
  boost::system::error_code ignored;
  input.non_blocking(true, ignored);

  auto [end, io] = co_await race_io(input, out, err, pidfd, child, run);
  if (end != RaceEnd::finished) {
    co_await end_group(pidfd, child, run.term_grace);
    if (end == RaceEnd::cancelled) co_return std::unexpected(hook_error("HOOK_CANCELLED", "插件命令已取消"));
    co_return std::unexpected(hook_error("HOOK_TIMEOUT", "插件命令执行超时"));
  }
  if (io.write_error) co_return std::unexpected(hook_error("HOOK_STDIN_FAILED", io.write_error.message()));
  if (io.exit.error) co_return std::unexpected(hook_error("HOOK_WAIT_FAILED", io.exit.error.message()));
  if (io.out.error) co_return std::unexpected(hook_error("HOOK_STDOUT_FAILED", io.out.error.message()));
  if (io.err.error) co_return std::unexpected(hook_error("HOOK_STDERR_FAILED", io.err.error.message()));
  CommandHookOutput output;
  output.stdout_text = util::utf8_lossy(io.out.bytes);
  output.stderr_text = util::utf8_lossy(io.err.bytes);
  output.exit_code = io.exit.exit_code;
  output.stdout_truncated = io.out.truncated;
  output.stderr_truncated = io.err.truncated;
  co_return output;
}

}  // namespace hadrel::hooks
