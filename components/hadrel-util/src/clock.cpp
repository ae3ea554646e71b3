#include <hadrel_util/clock.hpp>

#include <limits>

#include <fmt/format.h>
#include <sys/stat.h>

namespace hadrel::util {

std::int64_t unix_ms_from_timespec(const std::timespec& ts) noexcept {
  if (ts.tv_sec < 0 || ts.tv_nsec < 0) return 0;
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(ts.tv_sec), std::int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, static_cast<std::int64_t>(ts.tv_nsec / 1'000'000), &ms)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return ms;
}

std::int64_t now_unix_ms() noexcept {
  std::timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return unix_ms_from_timespec(ts);
}

std::string now_rfc3339_millis() { return format_rfc3339_utc(std::chrono::system_clock::now(), true); }

std::string format_rfc3339_utc(std::chrono::system_clock::time_point t, bool millis) {
  using namespace std::chrono;
  // Flooring keeps instants before the epoch on the right calendar day.
  const auto t_ms = floor<milliseconds>(t);
  const auto day = floor<days>(t_ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t_ms - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (millis) out += fmt::format(".{:03}", hms.subseconds().count());
  out.push_back('Z');
  return out;
}

std::int64_t file_modified_unix_ms(const std::filesystem::path& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return unix_ms_from_timespec(st.st_mtim);
}

}  // namespace hadrel::util
