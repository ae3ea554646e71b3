#include <hadrel_scheduler/schedule_rules.hpp>

#include <time.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace hadrel::scheduler {
namespace schedule_rules_test {

using namespace std::chrono;

// New York rules without depending on the zone database: EST, EDT from the
// second Sunday of March to the first Sunday of November.
class ScheduleRules : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // The instant of a UTC wall-clock reading.
  static std::int64_t utc(int y, unsigned m, unsigned d, int h, int min) {
    return (sys_days(year{y} / m / d).time_since_epoch().count() * 86'400LL + h * 3'600LL + min * 60LL) * 1000;
  }
  // Local times in January (EST, UTC-5) and July (EDT, UTC-4).
  static std::int64_t est(int y, unsigned m, unsigned d, int h, int min) { return utc(y, m, d, h + 5, min); }
  static std::int64_t edt(int y, unsigned m, unsigned d, int h, int min) { return utc(y, m, d, h + 4, min); }

  std::optional<std::string> saved_;
};

repos::ScheduleConfig config_with(std::optional<std::string> time, std::optional<std::int64_t> weekday = {},
                                  std::optional<std::int64_t> day_of_month = {}) {
  repos::ScheduleConfig config;
  config.time = std::move(time);
  config.weekday = weekday;
  config.day_of_month = day_of_month;
  return config;
}

TEST_F(ScheduleRules, ValidationCodes) {
  const std::int64_t now = 1'000'000;
  struct Case {
    std::string kind;
    repos::ScheduleConfig config;
    std::string code;  // empty: valid
  };
  repos::ScheduleConfig once_now;
  once_now.fire_at = now;
  repos::ScheduleConfig once_later;
  once_later.fire_at = now + 1;
  repos::ScheduleConfig minute_60;
  minute_60.minute = 60;
  repos::ScheduleConfig interval_short;
  interval_short.interval_ms = 59'999;
  repos::ScheduleConfig interval_ok;
  interval_ok.interval_ms = 60'000;
  for (const Case& c : {
           Case{"Daily", config_with("07:00"), "unsupported_schedule_kind:Daily"},
           Case{" daily", config_with("07:00"), "unsupported_schedule_kind: daily"},
           Case{"once", once_now, "once_requires_future_fire_at"},
           Case{"once", once_later, ""},
           Case{"hourly", {}, ""},
           Case{"hourly", minute_60, "hourly_minute_out_of_range"},
           Case{"daily", config_with("7:00"), "daily_requires_hhmm_time"},
           Case{"daily", config_with("07:60"), "daily_requires_hhmm_time"},
           Case{"daily", config_with("+7:00"), ""},
           Case{"daily", config_with("23:59"), ""},
           Case{"weekly", config_with("09:00", 7), "weekly_requires_time_and_weekday"},
           Case{"weekly", config_with("09:00", 0), ""},
           Case{"monthly", config_with("09:00", std::nullopt, 31), "monthly_requires_time_and_day_of_month"},
           Case{"monthly", config_with("09:00", std::nullopt, 28), ""},
           Case{"interval", interval_short, "interval_requires_interval_ms_gte_60000"},
           Case{"interval", interval_ok, ""},
       }) {
    auto result = validate_schedule(c.kind, c.config, now);
    EXPECT_EQ(result ? std::string() : result.error(), c.code) << c.kind << " " << c.config.time.value_or("");
  }
  repos::ScheduleConfig huge;
  huge.interval_ms = std::numeric_limits<std::int64_t>::max() - 10;
  EXPECT_EQ(validate_schedule("interval", huge, 1'000'000).error(), "interval_timestamp_out_of_range");
}

TEST_F(ScheduleRules, LenientTimeOfDay) {
  EXPECT_EQ(parse_time_of_day(std::nullopt), (TimeOfDay{9, 0}));
  EXPECT_EQ(parse_time_of_day("25:75"), (TimeOfDay{23, 59}));
  EXPECT_EQ(parse_time_of_day("-3:10"), (TimeOfDay{0, 10}));
  EXPECT_EQ(parse_time_of_day("7:05"), (TimeOfDay{7, 5}));
  EXPECT_EQ(parse_time_of_day("7:"), (TimeOfDay{9, 0}));
  EXPECT_EQ(parse_time_of_day("ab:10"), (TimeOfDay{9, 0}));
}

TEST_F(ScheduleRules, NextFiringPerKind) {
  repos::ScheduleConfig hourly;
  hourly.minute = 30;
  EXPECT_EQ(next_fire_at("hourly", hourly, est(2026, 1, 14, 10, 45)), est(2026, 1, 14, 11, 30));
  EXPECT_EQ(next_fire_at("hourly", hourly, est(2026, 1, 14, 10, 15)), est(2026, 1, 14, 10, 30));
  EXPECT_EQ(next_fire_at("hourly", {}, est(2026, 1, 14, 10, 15)), est(2026, 1, 14, 11, 0));

  EXPECT_EQ(next_fire_at("daily", config_with("07:00"), est(2026, 1, 14, 7, 0)), est(2026, 1, 15, 7, 0));
  EXPECT_EQ(next_fire_at("daily", config_with("7:00"), est(2026, 1, 14, 6, 0)), est(2026, 1, 14, 7, 0));

  // 2026-01-18 is a Sunday.
  EXPECT_EQ(next_fire_at("weekly", config_with("10:00", 0), est(2026, 1, 18, 11, 0)), est(2026, 1, 25, 10, 0));
  EXPECT_EQ(next_fire_at("weekly", config_with("10:00", 0), est(2026, 1, 18, 9, 0)), est(2026, 1, 18, 10, 0));
  EXPECT_EQ(next_fire_at("weekly", config_with("03:30", 5), est(2026, 1, 14, 9, 0)), est(2026, 1, 16, 3, 30));

  EXPECT_EQ(next_fire_at("monthly", config_with("09:00", std::nullopt, 31), est(2026, 1, 14, 9, 0)),
            est(2026, 1, 28, 9, 0));
  EXPECT_EQ(next_fire_at("monthly", config_with("09:00", std::nullopt, 5), est(2026, 12, 14, 9, 0)),
            est(2027, 1, 5, 9, 0));

  repos::ScheduleConfig once;
  once.fire_at = 5'000;
  EXPECT_EQ(next_fire_at("once", once, 4'999), 5'000);
  EXPECT_EQ(next_fire_at("once", once, 5'000), std::nullopt);
  repos::ScheduleConfig interval;
  interval.interval_ms = 60'000;
  EXPECT_EQ(next_fire_at("interval", interval, 1'000), 61'000);
  EXPECT_EQ(next_fire_at("yearly", {}, 1'000), std::nullopt);
}

TEST_F(ScheduleRules, DaylightSavingGapsAndRepeats) {
  // 2026-03-08 02:00 EST jumps to 03:00 EDT: 02:30 fires at 03:00 EDT.
  EXPECT_EQ(next_fire_at("daily", config_with("02:30"), est(2026, 3, 7, 12, 0)), utc(2026, 3, 8, 7, 0));
  // 2026-11-01 01:30 happens twice: the first (EDT) is taken.
  EXPECT_EQ(next_fire_at("daily", config_with("01:30"), edt(2026, 10, 31, 12, 0)), utc(2026, 11, 1, 5, 30));
  EXPECT_EQ(resolve_local_time(year{2026} / 7 / 1, 24, 0), std::nullopt);
}

}  // namespace schedule_rules_test
}  // namespace hadrel::scheduler
