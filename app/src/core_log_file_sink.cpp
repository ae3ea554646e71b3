#include <hadrel_lib/logging/core_log.hpp>

#include <hadrel_channels/log_redaction.hpp>
#include <hadrel_util/host_paths.hpp>
#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_util/thread_name.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hadrel::app {
namespace core_log_sink_detail {

// Libraries whose own records are only worth keeping at warn and error: the
// HTTP client and server, HTTP/2, TLS, WebSocket, I/O readiness and the
// full-text index.
constexpr std::array<std::string_view, 12> kLibraryTargets{
    "curl", "libcurl", "httplib", "http2", "nghttp2", "openssl",
    "tls",  "websocket", "asio", "boost::asio", "epoll", "xapian"};

// The observability exporter reports about itself through these phrases.
constexpr std::array<std::string_view, 4> kDroppedPhrases{
    "[langfuse]", "hadrel_langfuse", "langfuse active=", "langfuse inactive"};

bool is_library_target(std::string_view target) {
  for (auto name : kLibraryTargets) {
    if (target == name) return true;
    if (target.size() >= name.size() + 2 && target.starts_with(name) && target.substr(name.size(), 2) == "::") {
      return true;
    }
  }
  return false;
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: return "ERROR";
  }
}

// Local time as 2024-05-01T09:30:00.123+08:00; a zero offset is "+00:00".
std::string local_timestamp(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(at);
  const auto millis = duration_cast<milliseconds>(at - seconds).count();
  const std::time_t whole = system_clock::to_time_t(seconds);
  std::tm local{};
  ::localtime_r(&whole, &local);
  long offset = local.tm_gmtoff;
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis, sign,
                     offset / 3600, (offset % 3600) / 60);
}

std::string one_line(std::string text) {
  for (auto& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

std::expected<std::pair<int, std::uint64_t>, std::error_code> open_for_append(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const std::error_code failed(errno, std::system_category());
    ::close(fd);
    return std::unexpected(failed);
  }
  return std::pair{fd, static_cast<std::uint64_t>(info.st_size)};
}

std::error_code last_os_error() { return {errno, std::system_category()}; }

}  // namespace core_log_sink_detail

std::expected<std::shared_ptr<FileLogger>, std::error_code> FileLogger::open(FileLoggerOptions options) {
  if (options.max_bytes == 0) options.max_bytes = 1;
  auto opened = core_log_sink_detail::open_for_append(options.dir / options.file_name);
  if (!opened) return std::unexpected(opened.error());
  return std::shared_ptr<FileLogger>(new FileLogger(std::move(options), opened->first, opened->second));
}

FileLogger::FileLogger(FileLoggerOptions options, int fd, std::uint64_t written)
    : options_(std::move(options)), fd_(fd), written_(written) {}

FileLogger::~FileLogger() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileLogger::enabled(spdlog::level::level_enum level, std::string_view target) const {
  if (level == spdlog::level::off || level == spdlog::level::trace || !should_log(level)) return false;
  if (util::ascii_lower(target).find("langfuse") != std::string::npos) return false;
  if (core_log_sink_detail::is_library_target(target)) return level >= spdlog::level::warn;
  return true;
}

void FileLogger::sink_it_(const spdlog::details::log_msg& msg) {
  const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
  if (!enabled(msg.level, target)) return;
  const std::string_view message(msg.payload.data(), msg.payload.size());
  for (auto phrase : core_log_sink_detail::kDroppedPhrases) {
    if (message.find(phrase) != std::string_view::npos) return;
  }
  const std::string cleaned = core_log_sink_detail::one_line(channels::redact_channel_log_text(message));
  append_line(fmt::format("{} {:<5} [{}] [thread={}] {}\n", core_log_sink_detail::local_timestamp(msg.time),
                          core_log_sink_detail::level_name(msg.level), target, util::current_thread_name(), cleaned));
}

void FileLogger::flush_() {
  // Lines go straight to the file; taking the lock waits for a write in progress.
  std::lock_guard guard(write_lock_);
}

void FileLogger::append_line(std::string line) {
  const std::uint64_t max_bytes = options_.max_bytes;
  if (line.size() > max_bytes) {
    std::size_t cut = static_cast<std::size_t>(max_bytes - 1);
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
    line.push_back('\n');
  }

  std::lock_guard guard(write_lock_);
  std::optional<std::string> failure;
  if (written_ > 0 && written_ + line.size() > max_bytes) failure = rotate_locked();
  if (!failure && fd_ < 0) failure = "log file is not open";
  if (!failure) {
    std::size_t offset = 0;
    while (offset < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + offset, line.size() - offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = util::io_error_text(core_log_sink_detail::last_os_error());
        break;
      }
      if (n == 0) {
        failure = "failed to write whole buffer";
        break;
      }
      offset += static_cast<std::size_t>(n);
    }
    if (!failure) {
      const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - written_;
      written_ += std::min<std::uint64_t>(room, line.size());
    }
  }
  if (failure) util::write_stderr_line("[tolvane] 写入日志失败: " + *failure);
}

// Shifts tolvane-core.log.N to .N+1 (dropping the oldest), moves the live file
// to .1 and starts a new live file. On failure the live file stays closed
// until a later rotation succeeds.
std::optional<std::string> FileLogger::rotate_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  const auto live = options_.dir / options_.file_name;
  const auto rotated = [&](std::size_t n) { return options_.dir / fmt::format("{}.{}", options_.file_name, n); };
  const auto remove_if_present = [](const std::filesystem::path& path) -> std::optional<std::string> {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::io_error_text(core_log_sink_detail::last_os_error());
    return std::nullopt;
  };
  const auto move_if_present = [](const std::filesystem::path& from,
                                  const std::filesystem::path& to) -> std::optional<std::string> {
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      return util::io_error_text(core_log_sink_detail::last_os_error());
    }
    return std::nullopt;
  };

  if (options_.keep < 2) {
    if (auto failed = remove_if_present(live)) return failed;
  } else {
    if (auto failed = remove_if_present(rotated(options_.keep - 1))) return failed;
    for (std::size_t n = options_.keep - 2; n >= 1; --n) {
      if (auto failed = move_if_present(rotated(n), rotated(n + 1))) return failed;
    }
    if (auto failed = move_if_present(live, rotated(1))) return failed;
  }
  auto reopened = core_log_sink_detail::open_for_append(live);
  if (!reopened) return util::io_error_text(reopened.error());
  fd_ = reopened->first;
  written_ = 0;
  return std::nullopt;
}

}  // namespace hadrel::app
