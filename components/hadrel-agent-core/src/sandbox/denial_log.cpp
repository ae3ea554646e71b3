#include <hadrel_agent_core/sandbox/denial_log.hpp>

#include <atomic>
#include <ctime>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "../text_chars.hpp"

namespace hadrel::agent_core {

namespace denial_log_detail {

constexpr std::size_t kReasonChars = 240;
constexpr std::size_t kPathChars = 200;

struct DenialLog {
  std::atomic<std::uint64_t> count{0};
  std::mutex mutex;
  std::deque<DenialLogEntry> recent;  // GUARDED_BY(mutex)
};

DenialLog& denial_log() {
  static DenialLog log;
  return log;
}

}  // namespace denial_log_detail

std::string denial_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(t.time_since_epoch());
  auto secs = duration_cast<seconds>(since_epoch);
  auto nanos = (since_epoch - secs).count();
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

SandboxDenial record_sandbox_denial(SandboxMode mode, std::string path, std::string_view message,
                                    std::string_view requested, bool identity_failure) {
  using namespace denial_log_detail;
  std::string full = sandbox_denied_message(message, sandbox_mode_name(mode));
  DenialLog& log = denial_log();
  log.count.fetch_add(1, std::memory_order_relaxed);
  DenialLogEntry entry{denial_timestamp(std::chrono::system_clock::now()),
                       std::string(text_chars::char_prefix(full, kReasonChars)),
                       std::string(text_chars::char_prefix(requested, kPathChars))};
  {
    std::lock_guard lock(log.mutex);
    if (log.recent.size() >= kDenialLogCapacity) log.recent.pop_front();
    log.recent.push_back(std::move(entry));
  }
  return SandboxDenial{std::move(path), std::move(full), identity_failure};
}

std::uint64_t sandbox_denial_count() noexcept {
  return denial_log_detail::denial_log().count.load(std::memory_order_relaxed);
}

std::vector<DenialLogEntry> recent_sandbox_denials() {
  auto& log = denial_log_detail::denial_log();
  std::lock_guard lock(log.mutex);
  return {log.recent.begin(), log.recent.end()};
}

}  // namespace hadrel::agent_core
