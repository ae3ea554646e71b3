// The rule engine of scheduled tasks: whether a rule is complete and sensible,
// and the next instant it fires after a reference instant, on the wall clock
// of the machine's local time zone. Pure apart from reading the local zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_repos/schedule_config.hpp>

namespace hadrel::scheduler {

// Success, or one of the fixed codes ("weekly_requires_time_and_weekday", ...).
std::expected<void, std::string> validate_schedule(std::string_view kind, const repos::ScheduleConfig& config,
                                                   std::int64_t now_ms);

// The next firing strictly after `after_ms`, or none when the rule has no
// further firing or the kind is unknown.
std::optional<std::int64_t> next_fire_at(std::string_view kind, const repos::ScheduleConfig& config,
                                         std::int64_t after_ms);

// Exactly "HH:MM" with hour < 24 and minute < 60.
bool parse_hhmm_strict(const std::optional<std::string>& time);

struct TimeOfDay {
  int hour = 9;
  int minute = 0;
  bool operator==(const TimeOfDay&) const = default;
};
// Lenient: anything unreadable is 09:00; out-of-range parts are clamped.
TimeOfDay parse_time_of_day(const std::optional<std::string>& time);

// The instant of a local wall-clock time: the earlier one when the clocks were
// turned back; moved forward minute by minute (up to 180) out of a gap.
std::optional<std::int64_t> resolve_local_time(std::chrono::year_month_day date, int hour, int minute);

}  // namespace hadrel::scheduler
