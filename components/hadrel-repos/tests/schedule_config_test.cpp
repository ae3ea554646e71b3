#include <hadrel_repos/schedule_config.hpp>
#include <hadrel_repos/scheduled_tasks.hpp>

#include <gtest/gtest.h>

#include "row_spec.hpp"

#include <cstdint>

#include <string>
#include <utility>
#include <vector>

namespace hadrel::repos {
namespace schedule_config_test {

using db::DbValue;

TEST(ScheduleConfigReading, TheShapeOfEachScheduleKind) {
  struct Case {
    std::string kind;
    std::string text;
    ScheduleConfig expected;
  };
  const std::vector<Case> cases = {
      {"once", R"({"fireAt":1767225600000})", ScheduleConfig{.fire_at = 1767225600000}},
      {"daily", R"({"time":"09:30"})", ScheduleConfig{.time = "09:30"}},
      {"weekly", R"({"weekday":1,"time":"08:00"})", ScheduleConfig{.time = "08:00", .weekday = 1}},
      {"monthly", R"({"time":"07:15","dayOfMonth":31})", ScheduleConfig{.time = "07:15", .day_of_month = 31}},
      {"hourly", R"({"minute":5})", ScheduleConfig{.minute = 5}},
      {"interval", R"({"intervalMs":60000})", ScheduleConfig{.interval_ms = 60000}},
      {"empty", "{}", ScheduleConfig{}},
      {"nulls", R"({"fireAt":null,"time":null,"weekday":null,"dayOfMonth":null,"minute":null,"intervalMs":null})",
       ScheduleConfig{}},
      {"unknown keys skipped", R"({"cron":"* * * * *","minute":5,"minute_":{"a":1,"a":2}})",
       ScheduleConfig{.minute = 5}},
      {"extremes", R"({"fireAt":-9223372036854775808,"intervalMs":9223372036854775807})",
       ScheduleConfig{.fire_at = INT64_MIN, .interval_ms = INT64_MAX}},
      {"array", R"([1,"x",null,null,null,7])", ScheduleConfig{.fire_at = 1, .time = "x", .interval_ms = 7}},
      {"short array", R"([null,"10:00"])", ScheduleConfig{.time = "10:00"}},
      {"empty array", "[]", ScheduleConfig{}},
      {"white space around", " \n{\"minute\":0}\t", ScheduleConfig{.minute = 0}},
  };
  for (const auto& c : cases) {
    auto read = read_schedule_config_json(c.text);
    ASSERT_TRUE(read) << c.kind << ": " << read.error().message;
    EXPECT_EQ(*read, c.expected) << c.kind;
  }
}

TEST(ScheduleConfigReading, MalformedDocumentsFail) {
  for (std::string bad : {
           R"({"intervalMs":60000.0})",
           R"({"intervalMs":6e4})",
           R"({"minute":"5"})",
           R"({"time":5})",
           R"({"fireAt":9223372036854775808})",
           R"({"fireAt":-9223372036854775809})",
           R"({"minute":1,"minute":2})",
           R"({"minute":1} x)",
           R"([1,"x",null,null,null,7,8])",
           "null",
           "5",
           "",
       }) {
    auto read = read_schedule_config_json(bad);
    EXPECT_FALSE(read) << bad;
    EXPECT_EQ(decode_schedule_config_json(bad), ScheduleConfig{}) << bad;
  }
  auto repeated = read_schedule_config_json(R"({"minute":1,"minute":2})");
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().message.find("duplicate field `minute`"), std::string::npos)
      << repeated.error().message;
}

TEST(ScheduleConfigWriting, CompactInDeclaredOrder) {
  EXPECT_EQ(encode_schedule_config_json(ScheduleConfig{}).value(), "{}");
  const ScheduleConfig all{.fire_at = -5, .time = "09:00", .weekday = 2, .day_of_month = 3, .minute = 4,
                           .interval_ms = 60000};
  EXPECT_EQ(encode_schedule_config_json(all).value(),
            R"({"fireAt":-5,"time":"09:00","weekday":2,"dayOfMonth":3,"minute":4,"intervalMs":60000})");
  EXPECT_EQ(read_schedule_config_json(encode_schedule_config_json(all).value()).value(), all);
  // An extra key read and written back is gone.
  auto with_extra = read_schedule_config_json(R"({"other":true,"minute":9})");
  ASSERT_TRUE(with_extra);
  EXPECT_EQ(encode_schedule_config_json(*with_extra).value(), R"({"minute":9})");
}

// A complete `scheduled_tasks` row whose columns can be replaced or removed.
row_spec::RowSpec task_row() {
  row_spec::RowSpec r;
  r.columns = {
      {"id", DbValue::text("t1")},
      {"name", DbValue::text("digest")},
      {"prompt", DbValue::text("summarise")},
      {"schedule_kind", DbValue::text("daily")},
      {"schedule_config", DbValue::text(R"({"time":"09:00"})")},
      {"enabled", DbValue::integer(1)},
      {"work_dir", DbValue::null()},
      {"mode", DbValue::text("execute")},
      {"model_tier", DbValue::text("fast")},
      {"run_hints", DbValue::null()},
      {"target_session_id", DbValue::null()},
      {"fingerprint", DbValue::text("fp")},
      {"created_at", DbValue::integer(1)},
      {"updated_at", DbValue::integer(2)},
      {"last_run_at", DbValue::null()},
      {"next_run_at", DbValue::integer(3)},
      {"pause_reason", DbValue::null()},
      {"recipe_json", DbValue::null()},
      {"last_tick_fingerprint", DbValue::null()},
  };
  return r;
}

TEST(ScheduledTaskRowDecoding, DamagedDocumentsStillDecode) {
  auto fine = decode_scheduled_task_row(task_row().row());
  ASSERT_TRUE(fine) << fine.error().text();
  EXPECT_EQ(fine->schedule_config, ScheduleConfig{.time = "09:00"});
  EXPECT_TRUE(fine->enabled);
  EXPECT_EQ(fine->model_tier, "fast");
  EXPECT_EQ(fine->next_run_at, 3);

  auto damaged = decode_scheduled_task_row(task_row()
                                               .set("schedule_config", DbValue::text(R"({"intervalMs":60000.0})"))
                                               .set("run_hints", DbValue::text("{not json"))
                                               .set("enabled", DbValue::integer(2))
                                               .row());
  ASSERT_TRUE(damaged) << damaged.error().text();
  EXPECT_EQ(damaged->schedule_config, ScheduleConfig{});
  EXPECT_EQ(damaged->run_hints, std::nullopt);
  EXPECT_FALSE(damaged->enabled);

  auto empty_hints = decode_scheduled_task_row(task_row().set("run_hints", DbValue::text("")).row());
  ASSERT_TRUE(empty_hints);
  EXPECT_EQ(empty_hints->run_hints, std::nullopt);
}

TEST(ScheduledTaskRowDecoding, ColumnFailures) {
  struct Case {
    std::string name;
    row_spec::RowSpec row;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"null name", task_row().set("name", DbValue::null()), "unexpected NULL for String"},
      {"missing schedule_config", task_row().drop("schedule_config"), "no such column: schedule_config"},
      {"null schedule_config", task_row().set("schedule_config", DbValue::null()), "unexpected NULL for String"},
      {"missing run_hints", task_row().drop("run_hints"), "no such column: run_hints"},
      {"null enabled", task_row().set("enabled", DbValue::null()), "unexpected NULL for i64"},
      {"enabled as blob", task_row().set("enabled", DbValue::blob({1})), "blob is not i64"},
      // schedule_config is read first: a missing id does not hide it.
      {"missing id and schedule", task_row().drop("id").drop("schedule_config"), "no such column: schedule_config"},
      {"missing last tick", task_row().drop("last_tick_fingerprint"), "no such column: last_tick_fingerprint"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_scheduled_task_row(c.row.row());
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().text(), c.error) << c.name;
  }
}

}  // namespace schedule_config_test
}  // namespace hadrel::repos
