#include <hadrel_lib/entry/core_entry.hpp>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <hadrel_util/runtime.hpp>
#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app {
namespace {

constexpr const char* kDataDirRequired = "Tolvane Core requires an absolute host data directory";

bool has_argument(int argc, char** argv, std::string_view wanted) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && wanted == argv[i]) return true;
  }
  return false;
}

[[noreturn]] void exit_with_line(std::string_view line, int status) {
  hadrel::util::write_stderr_line(fmt::format("[tolvane-core] {}", line));
  std::exit(status);
}

// The runtime's own override of its worker count; anything but a positive number is ignored.
hadrel::util::RuntimeOptions runtime_options_from_env() {
  hadrel::util::RuntimeOptions options;
  if (auto value = hadrel::util::env_var("HADREL_RUNTIME_WORKER_THREADS")) {
    const auto text = hadrel::util::trim_ascii(*value);
    std::size_t workers = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), workers);
    if (ec == std::errc() && end == text.data() + text.size() && workers > 0) options.worker_threads = workers;
  }
  return options;
}

}  // namespace

void prepare_process() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) std::abort();
    if (opened != fd) {
      // open() returns the lowest free descriptor, so this only happens when a lower one was free too.
      if (::dup2(opened, fd) < 0) std::abort();
      ::close(opened);
    }
  }
  // A vanished reader then shows up as a write error instead of killing the process.
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) std::abort();
}

boost::asio::awaitable<HostResult> require_absolute_data_dir() {
  const auto raw = hadrel::util::env_var("HADREL_DATA_DIR");
  const bool usable = raw && hadrel::util::is_valid_utf8(*raw) && hadrel::util::trim_unicode(*raw).starts_with('/');
  if (!usable) co_return std::unexpected(device_agent::IoError{device_agent::IoKind::InvalidInput, kDataDirRequired});
  co_return co_await run_stdio_host();
}

int core_entry_main(int argc, char** argv, void (*on_thread_idle)()) {
  // Both scans complete in order, so an invocation with both reports the first.
  if (has_argument(argc, argv, "--acp")) exit_with_line("ACP support is not compiled in (core-acp)", 2);
  if (has_argument(argc, argv, "--native-messaging-host")) exit_with_line("browser-bridge feature disabled", 2);

  auto options = runtime_options_from_env();
  options.on_thread_idle = on_thread_idle;
  auto runtime = hadrel::util::Runtime::create(std::move(options));
  if (!runtime) exit_with_line(fmt::format("async runtime initialization failed: {}", runtime.error()), 1);

  HostResult result;
  try {
    result = (*runtime)->block_on(require_absolute_data_dir());
  } catch (const std::exception& e) {
    result = std::unexpected(device_agent::IoError{device_agent::IoKind::Other, e.what()});
  }
  (*runtime)->shutdown();
  if (!result) exit_with_line(result.error().message, 1);
  return 0;
}

}  // namespace hadrel::app
