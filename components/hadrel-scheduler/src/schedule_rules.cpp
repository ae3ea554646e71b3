#include <hadrel_scheduler/schedule_rules.hpp>

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace hadrel::scheduler {

namespace schedule_rules_detail {

using namespace std::chrono;

constexpr std::int64_t kMinIntervalMs = 60'000;
constexpr std::int64_t kHourMs = 3'600'000;

struct LocalMoment {
  year_month_day date;
  int hour = 0;
  int minute = 0;
  int weekday = 0;  // 0 = Sunday
};

// Floor division, so instants before the epoch land on the right second.
std::int64_t floor_seconds(std::int64_t ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

LocalMoment local_moment(std::int64_t ms) {
  time_t seconds = static_cast<time_t>(floor_seconds(ms));
  tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    seconds = 0;  // unrepresentable: the epoch stands in
    localtime_r(&seconds, &local);
  }
  return LocalMoment{year_month_day{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                                    day{static_cast<unsigned>(local.tm_mday)}},
                     local.tm_hour, local.tm_min, local.tm_wday};
}

// Every instant whose local wall-clock reading is exactly date hour:minute:00; the earliest.
std::optional<std::int64_t> map_local(year_month_day date, int hour, int minute) {
  const std::int64_t as_utc = sys_days(date).time_since_epoch().count() * 86'400LL + hour * 3'600LL + minute * 60LL;
  std::optional<std::int64_t> earliest;
  for (std::int64_t probe : {as_utc - 86'400, as_utc, as_utc + 86'400}) {
    time_t probe_seconds = static_cast<time_t>(probe);
    tm at_probe{};
    if (localtime_r(&probe_seconds, &at_probe) == nullptr) continue;
    time_t candidate = static_cast<time_t>(as_utc - at_probe.tm_gmtoff);
    tm check{};
    if (localtime_r(&candidate, &check) == nullptr) continue;
    const bool same = check.tm_year + 1900 == static_cast<int>(date.year()) &&
                      check.tm_mon + 1 == static_cast<int>(static_cast<unsigned>(date.month())) &&
                      check.tm_mday == static_cast<int>(static_cast<unsigned>(date.day())) &&
                      check.tm_hour == hour && check.tm_min == minute && check.tm_sec == 0;
    if (same && (!earliest || candidate < *earliest)) earliest = candidate;
  }
  if (!earliest) return std::nullopt;
  return *earliest * 1000;
}

year_month_day add_days(year_month_day date, int days_to_add) { return year_month_day{sys_days(date) + days{days_to_add}}; }

// Reads a decimal with an optional leading sign; digits only.
std::optional<std::int64_t> read_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value))
      return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<unsigned> read_unsigned_plus(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

std::optional<std::int64_t> later_or(std::optional<std::int64_t> candidate, std::int64_t after_ms,
                                     std::optional<std::int64_t> next) {
  if (candidate && *candidate > after_ms) return candidate;
  return next;
}

}  // namespace schedule_rules_detail

bool parse_hhmm_strict(const std::optional<std::string>& time) {
  namespace d = schedule_rules_detail;
  if (!time) return false;
  const std::string_view text = *time;
  if (text.find(':') != 2 || text.size() != 5) return false;
  const auto hour = d::read_unsigned_plus(text.substr(0, 2));
  const auto minute = d::read_unsigned_plus(text.substr(3, 2));
  return hour && minute && *hour < 24 && *minute < 60;
}

TimeOfDay parse_time_of_day(const std::optional<std::string>& time) {
  namespace d = schedule_rules_detail;
  if (!time) return {};
  const std::string_view text = *time;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return {};
  const auto hour = d::read_signed(text.substr(0, colon));
  const auto minute = d::read_signed(text.substr(colon + 1));
  if (!hour || !minute) return {};
  return TimeOfDay{static_cast<int>(std::clamp<std::int64_t>(*hour, 0, 23)),
                   static_cast<int>(std::clamp<std::int64_t>(*minute, 0, 59))};
}

std::optional<std::int64_t> resolve_local_time(std::chrono::year_month_day date, int hour, int minute) {
  namespace d = schedule_rules_detail;
  if (hour < 0 || minute < 0 || hour > 23 || minute > 59) return std::nullopt;
  if (auto exact = d::map_local(date, hour, minute)) return exact;
  for (int shift = 1; shift <= 180; ++shift) {
    const int total = hour * 60 + minute + shift;
    const auto shifted_date = d::add_days(date, total / (24 * 60));
    if (auto moved = d::map_local(shifted_date, (total / 60) % 24, total % 60)) return moved;
  }
  return std::nullopt;
}

std::expected<void, std::string> validate_schedule(std::string_view kind, const repos::ScheduleConfig& config,
                                                   std::int64_t now_ms) {
  namespace d = schedule_rules_detail;
  auto fail = [](std::string_view code) { return std::unexpected(std::string(code)); };
  if (kind == "once") {
    if (!config.fire_at || *config.fire_at <= now_ms) return fail("once_requires_future_fire_at");
  } else if (kind == "hourly") {
    if (config.minute && (*config.minute < 0 || *config.minute > 59)) return fail("hourly_minute_out_of_range");
  } else if (kind == "daily") {
    if (!parse_hhmm_strict(config.time)) return fail("daily_requires_hhmm_time");
  } else if (kind == "weekly") {
    if (!parse_hhmm_strict(config.time) || !config.weekday || *config.weekday < 0 || *config.weekday > 6)
      return fail("weekly_requires_time_and_weekday");
  } else if (kind == "monthly") {
    if (!parse_hhmm_strict(config.time) || !config.day_of_month || *config.day_of_month < 1 ||
        *config.day_of_month > 28)
      return fail("monthly_requires_time_and_day_of_month");
  } else if (kind == "interval") {
    if (!config.interval_ms || *config.interval_ms < d::kMinIntervalMs)
      return fail("interval_requires_interval_ms_gte_60000");
    std::int64_t sum = 0;
    if (__builtin_add_overflow(now_ms, *config.interval_ms, &sum)) return fail("interval_timestamp_out_of_range");
  } else {
    return std::unexpected("unsupported_schedule_kind:" + std::string(kind));
  }
  return {};
}

std::optional<std::int64_t> next_fire_at(std::string_view kind, const repos::ScheduleConfig& config,
                                         std::int64_t after_ms) {
  namespace d = schedule_rules_detail;
  using namespace std::chrono;
  if (kind == "once") {
    if (config.fire_at && *config.fire_at > after_ms) return config.fire_at;
    return std::nullopt;
  }
  if (kind == "interval") {
    std::int64_t sum = 0;
    if (!config.interval_ms || *config.interval_ms < d::kMinIntervalMs ||
        __builtin_add_overflow(after_ms, *config.interval_ms, &sum))
      return std::nullopt;
    return sum;
  }
  const d::LocalMoment local = d::local_moment(after_ms);
  const TimeOfDay at = parse_time_of_day(config.time);
  if (kind == "daily") {
    auto candidate = resolve_local_time(local.date, at.hour, at.minute);
    return d::later_or(candidate, after_ms, resolve_local_time(d::add_days(local.date, 1), at.hour, at.minute));
  }
  if (kind == "hourly") {
    const int minute = config.minute ? static_cast<int>(std::clamp<std::int64_t>(*config.minute, 0, 59)) : 0;
    auto candidate = resolve_local_time(local.date, local.hour, minute);
    if (candidate && *candidate > after_ms) return candidate;
    return (candidate ? *candidate : after_ms) + d::kHourMs;
  }
  if (kind == "weekly") {
    const int target = config.weekday ? static_cast<int>(((*config.weekday % 7) + 7) % 7) : local.weekday;
    const int ahead = ((target - local.weekday) % 7 + 7) % 7;
    auto candidate = resolve_local_time(d::add_days(local.date, ahead), at.hour, at.minute);
    return d::later_or(candidate, after_ms,
                       resolve_local_time(d::add_days(local.date, ahead + 7), at.hour, at.minute));
  }
  if (kind == "monthly") {
    const unsigned day_of_month =
        config.day_of_month ? static_cast<unsigned>(std::clamp<std::int64_t>(*config.day_of_month, 1, 28)) : 1;
    const year_month this_month = local.date.year() / local.date.month();
    auto candidate = resolve_local_time(this_month / day{day_of_month}, at.hour, at.minute);
    if (!candidate) return std::nullopt;
    if (*candidate > after_ms) return candidate;
    const year_month next_month = this_month + months{1};
    return resolve_local_time(next_month / day{day_of_month}, at.hour, at.minute);
  }
  return std::nullopt;
}

}  // namespace hadrel::scheduler
