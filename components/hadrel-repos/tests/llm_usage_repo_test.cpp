#include <hadrel_repos/llm_usage_repo.hpp>

#include "repos_test_store.hpp"

#include <hadrel_db/connection.hpp>

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace hadrel::repos {
namespace llm_usage_repo_test {

namespace chr = std::chrono;

// 2024-03-05T16:30:00Z, which is 00:30 on 2024-03-06 eight hours east of UTC.
constexpr std::int64_t kMarch5Afternoon = 1709656200000;
constexpr std::int64_t kDayMs = 86'400'000;

chr::year_month_day ymd(int y, unsigned m, unsigned d) { return chr::year{y} / chr::month{m} / chr::day{d}; }

class LlmUsage : public repos_test_store::MigratedStore {
 protected:
  void record(std::int64_t at, std::int64_t prompt, std::int64_t completion, std::optional<std::int64_t> total,
              const LlmUsageCallInput& input = {}) {
    auto done = record_llm_usage_call_at(conn(), at, prompt, completion, total, input);
    ASSERT_TRUE(done) << done.error().text();
  }
  // The stored call row of the only call, as text per column ("NULL" for NULL).
  std::vector<std::string> only_call(std::string_view columns) {
    auto rows = conn().query_rows(fmt::format("SELECT {} FROM llm_usage_calls", columns));
    EXPECT_TRUE(rows) << rows.error().text();
    if (!rows || rows->size() != 1) {
      ADD_FAILURE() << "expected one call row";
      return {};
    }
    std::vector<std::string> out;
    for (const db::DbValue& v : rows->front().values()) {
      out.push_back(v.is_null() ? "NULL" : db::db_value_to_string(v).value_or("?"));
    }
    return out;
  }
  void insert_call(std::string_view id, std::string_view day, std::int64_t created_at, std::string_view extra_columns,
                   std::string_view extra_values) {
    auto done = conn().execute(fmt::format(
        "INSERT INTO llm_usage_calls (id, day, prompt_tokens, completion_tokens, total_tokens, created_at{}) "
        "VALUES ('{}', '{}', 200, 20, 220, {}{})",
        extra_columns, id, day, created_at, extra_values));
    ASSERT_TRUE(done) << done.error().text();
  }
};

TEST_F(LlmUsage, DayTotalStartsAtOneCallAndAccumulates) {
  record(kMarch5Afternoon, 10, 5, std::nullopt);
  auto first = conn().query_row(
      "SELECT day, prompt_tokens, completion_tokens, total_tokens, call_count, updated_at FROM llm_usage_daily");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->get_string(0).value(), "2024-03-05");  // the UTC date, not the local one
  EXPECT_EQ((*first)->get_i64(3).value(), 15);
  EXPECT_EQ((*first)->get_i64(4).value(), 1);

  record(kMarch5Afternoon + 1000, 100, 50, 12);
  auto second = conn().query_row(
      "SELECT prompt_tokens, completion_tokens, total_tokens, call_count, updated_at FROM llm_usage_daily");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->get_i64(0).value(), 110);
  EXPECT_EQ((*second)->get_i64(1).value(), 55);
  EXPECT_EQ((*second)->get_i64(2).value(), 27);  // a given total is kept as given
  EXPECT_EQ((*second)->get_i64(3).value(), 2);
  EXPECT_EQ((*second)->get_i64(4).value(), kMarch5Afternoon + 1000);

  record(kMarch5Afternoon + kDayMs, 1, 1, std::nullopt);
  auto days = conn().query_rows("SELECT day, call_count FROM llm_usage_daily ORDER BY day");
  ASSERT_TRUE(days);
  ASSERT_EQ(days->size(), 2u);
  EXPECT_EQ((*days)[1].get_string(0).value(), "2024-03-06");
}

TEST_F(LlmUsage, CallRowNormalisesItsInput) {
  LlmUsageCallInput input;
  input.session_id = "  s1 ";
  input.run_id = " ";
  input.model = "\tgpt-x\n";
  input.source = " work ";
  input.purpose = "summary";
  input.cache_read_tokens = 500;
  input.duration_ms = 1234;
  record(kMarch5Afternoon, 300, 7, std::nullopt, input);
  EXPECT_EQ(only_call("length(id), day, session_id, run_id, model, prompt_tokens, completion_tokens, total_tokens, "
                      "duration_ms, created_at, cache_read_tokens, cache_write_tokens, source, purpose"),
            (std::vector<std::string>{"21", "2024-03-05", "s1", "NULL", "gpt-x", "300", "7", "307", "1234",
                                      std::to_string(kMarch5Afternoon), "300", "NULL", "work", "NULL"}));
}

TEST_F(LlmUsage, SourceAndPurposeWordsAreExact) {
  struct Case {
    std::optional<std::string> source;
    std::optional<std::string> purpose;
    std::string stored_source;
    std::string stored_purpose;
  };
  const std::vector<Case> cases = {
      {"conversation", "compaction", "conversation", "compaction"},
      {"Work", "Answer", "NULL", "NULL"},
      {"chat", " recommendation ", "NULL", "recommendation"},
      {std::nullopt, "routing", "NULL", "routing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.value_or("(none)"));
    ASSERT_TRUE(conn().execute("DELETE FROM llm_usage_calls"));
    LlmUsageCallInput input;
    input.source = c.source;
    input.purpose = c.purpose;
    record(kMarch5Afternoon, 1, 1, std::nullopt, input);
    EXPECT_EQ(only_call("source, purpose"), (std::vector<std::string>{c.stored_source, c.stored_purpose}));
  }
}

TEST_F(LlmUsage, MissingTotalSaturates) {
  const auto max = std::numeric_limits<std::int64_t>::max();
  record(kMarch5Afternoon, max - 1, 5, std::nullopt);
  EXPECT_EQ(only_call("total_tokens"), (std::vector<std::string>{std::to_string(max)}));
}

TEST_F(LlmUsage, FailedCallInsertLeavesBothTablesUntouched) {
  ASSERT_TRUE(conn().execute("CREATE TRIGGER refuse_calls BEFORE INSERT ON llm_usage_calls "
                             "BEGIN SELECT RAISE(ABORT, 'calls refused'); END"));
  auto done = record_llm_usage_call_at(conn(), kMarch5Afternoon, 1, 2, std::nullopt, {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "calls refused");
  auto days = conn().query_row("SELECT COUNT(*) FROM llm_usage_daily");
  ASSERT_TRUE(days && *days);
  EXPECT_EQ((*days)->get_i64(0).value(), 0);
  // The connection is not left inside the transaction.
  EXPECT_TRUE(conn().execute("BEGIN"));
  EXPECT_TRUE(conn().execute("ROLLBACK"));
}

TEST_F(LlmUsage, RecordingUsesTheWallClockDay) {
  ASSERT_TRUE(record_llm_usage_call(conn(), 3, 4, std::nullopt, {}));
  const auto today = chr::year_month_day{chr::floor<chr::days>(chr::system_clock::now())};
  const auto yesterday = chr::year_month_day{chr::sys_days{today} - chr::days{1}};
  const auto stored = only_call("day").at(0);
  EXPECT_TRUE(stored == format_usage_date(today) || stored == format_usage_date(yesterday)) << stored;
}

TEST(LlmUsageFilters, SourceFilter) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<std::string> filter;
  };
  const std::vector<Case> accepted = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},      {"  ", std::nullopt},
      {"all", std::nullopt},        {" work ", "work"},      {"conversation", "conversation"},
  };
  for (const Case& c : accepted) {
    auto parsed = parse_usage_source_filter(c.text);
    ASSERT_TRUE(parsed) << c.text.value_or("(none)");
    EXPECT_EQ(*parsed, c.filter);
  }
  for (std::string_view bad : {"Conversation", "ALL", "chat"}) {
    auto parsed = parse_usage_source_filter(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().text(), "invalid parameter: usage_source");
  }
}

TEST(LlmUsageFilters, Dates) {
  auto parsed = parse_usage_date("2024-03-05");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, ymd(2024, 3, 5));
  ASSERT_TRUE(parse_usage_date("2024-02-29"));
  for (std::string_view bad : {"2024-3-5", " 2024-03-05", "2024-03-05 ", "2024-02-30", "2023-02-29", "2024/03/05",
                               "2024-13-01", "", "+024-03-05"}) {
    auto rejected = parse_usage_date(bad);
    ASSERT_FALSE(rejected) << bad;
    EXPECT_EQ(rejected.error().text(), "invalid parameter: usage_date");
  }
}

TEST(LlmUsageFilters, UtcDateTimeFromMilliseconds) {
  auto at = utc_datetime_from_unix_ms(kMarch5Afternoon + 250);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->date, ymd(2024, 3, 5));
  EXPECT_EQ(at->hour, chr::hours{16});
  EXPECT_EQ(at->minute, chr::minutes{30});
  EXPECT_EQ(at->second, chr::seconds{0});
  EXPECT_EQ(at->millisecond, chr::milliseconds{250});

  // Before the epoch the second is rounded toward negative infinity.
  auto before = utc_datetime_from_unix_ms(-1);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->date, ymd(1969, 12, 31));
  EXPECT_EQ(before->hour, chr::hours{23});
  EXPECT_EQ(before->second, chr::seconds{59});
  EXPECT_EQ(before->millisecond, chr::milliseconds{999});

  // The ends of the range lie outside the calendar; reaching that answer must
  // not overflow on the way (the sanitizer build halts on it).
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (const std::int64_t ms : {kMin, kMin + 1, kMin + 808, kMin + 999, kMax, kMax - 807}) {
    EXPECT_FALSE(utc_datetime_from_unix_ms(ms)) << ms;
  }
}

TEST_F(LlmUsage, EmptyRangeGivesZeroDays) {
  auto series = llm_usage_daily_series(conn(), ymd(2024, 2, 27), ymd(2024, 3, 4));
  ASSERT_TRUE(series) << series.error().text();
  ASSERT_EQ(series->size(), 7u);
  EXPECT_EQ(series->front().day, "2024-02-27");
  EXPECT_EQ((*series)[2].day, "2024-02-29");
  EXPECT_EQ(series->back().day, "2024-03-04");
  for (const LlmUsageDay& day : *series) EXPECT_EQ(day, (LlmUsageDay{day.day, 0, 0, 0, 0, 0}));

  auto reversed = llm_usage_daily_series(conn(), ymd(2024, 3, 4), ymd(2024, 2, 27));
  ASSERT_TRUE(reversed);
  EXPECT_TRUE(reversed->empty());
}

TEST_F(LlmUsage, HeatLevelsFollowTheRankOfEachTotal) {
  struct Case {
    std::vector<std::int64_t> totals;  // one per day from 2024-03-01
    std::vector<std::uint8_t> levels;
  };
  const std::vector<Case> cases = {
      {{10, 0, 20, 30, 40}, {1, 0, 2, 3, 4}},
      {{0, 7, 0}, {0, 1, 0}},
      {{5, 5, 9}, {1, 1, 3}},
      {{-3, 8}, {0, 1}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(conn().execute("DELETE FROM llm_usage_daily"));
    for (std::size_t i = 0; i < c.totals.size(); ++i) {
      ASSERT_TRUE(conn().execute(fmt::format(
          "INSERT INTO llm_usage_daily (day, total_tokens, call_count, updated_at) VALUES ('2024-03-0{}', {}, 1, 0)",
          i + 1, c.totals[i])));
    }
    auto series = llm_usage_daily_series(conn(), ymd(2024, 3, 1), ymd(2024, 3, static_cast<unsigned>(c.totals.size())));
    ASSERT_TRUE(series) << series.error().text();
    std::vector<std::uint8_t> levels;
    for (const LlmUsageDay& day : *series) levels.push_back(day.level);
    EXPECT_EQ(levels, c.levels) << ::testing::PrintToString(c.totals);
  }
}

TEST_F(LlmUsage, SeriesBySourceSumsTheCalls) {
  LlmUsageCallInput work;
  work.source = "work";
  LlmUsageCallInput conversation;
  conversation.source = "conversation";
  LlmUsageCallInput unknown;
  unknown.source = "chat";  // stored as NULL: counts as work
  record(kMarch5Afternoon, 10, 1, std::nullopt, work);
  record(kMarch5Afternoon, 20, 2, std::nullopt, unknown);
  record(kMarch5Afternoon, 40, 4, std::nullopt, conversation);
  record(kMarch5Afternoon + kDayMs, 80, 8, std::nullopt, conversation);

  auto all = llm_usage_daily_series(conn(), ymd(2024, 3, 5), ymd(2024, 3, 6));
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0], (LlmUsageDay{"2024-03-05", 70, 7, 77, 3, 1}));
  EXPECT_EQ((*all)[1], (LlmUsageDay{"2024-03-06", 80, 8, 88, 1, 3}));

  auto work_days = llm_usage_daily_series_for_source(conn(), ymd(2024, 3, 5), ymd(2024, 3, 6), "work");
  ASSERT_TRUE(work_days);
  EXPECT_EQ((*work_days)[0], (LlmUsageDay{"2024-03-05", 30, 3, 33, 2, 1}));
  EXPECT_EQ((*work_days)[1], (LlmUsageDay{"2024-03-06", 0, 0, 0, 0, 0}));

  auto talk_days = llm_usage_daily_series_for_source(conn(), ymd(2024, 3, 5), ymd(2024, 3, 6), "conversation");
  ASSERT_TRUE(talk_days);
  EXPECT_EQ((*talk_days)[0].call_count, 1);
  EXPECT_EQ((*talk_days)[1].total_tokens, 88);
}

TEST_F(LlmUsage, CallListFiltersOrdersAndClamps) {
  ASSERT_TRUE(conn().execute("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', '  Trip plan ', 1, 1)"));
  insert_call("a", "2024-03-05", 100, ", session_id, model, source", ", 's1', 'm1', 'conversation'");
  insert_call("b", "2024-03-05", 100, ", session_id, model", ", 's2', 'm1'");
  insert_call("c", "2024-03-06", 300, ", model, source", ", 'm2', 'work'");
  insert_call("d", "2024-03-07", 400, "", "");

  const auto ids = [](const std::vector<LlmUsageCallRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
  };
  struct Case {
    std::uint32_t limit;
    std::optional<std::string_view> session;
    std::optional<std::string_view> model;
    std::optional<std::string_view> source;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {50, std::nullopt, std::nullopt, std::nullopt, {"c", "b", "a"}},  // equal times: id descending
      {0, std::nullopt, std::nullopt, std::nullopt, {"c"}},
      {1000, std::nullopt, std::nullopt, "all", {"c", "b", "a"}},
      {50, "s1", std::nullopt, std::nullopt, {"a"}},
      {50, std::nullopt, "m1", std::nullopt, {"b", "a"}},
      {50, std::nullopt, std::nullopt, " work", {"c", "b"}},
      {50, std::nullopt, std::nullopt, "conversation", {"a"}},
  };
  for (const Case& c : cases) {
    auto rows = list_llm_usage_calls(conn(), c.limit, "2024-03-05", "2024-03-06", c.session, c.model, c.source);
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(ids(*rows), c.ids) << c.limit << " " << c.source.value_or("-");
    std::optional<std::string> word;
    if (c.source) word = parse_usage_source_filter(c.source).value();
    auto count = count_llm_usage_calls(conn(), "2024-03-05", "2024-03-06", c.session, c.model,
                                       word ? std::optional<std::string_view>(*word) : std::nullopt);
    ASSERT_TRUE(count) << count.error().text();
    if (c.limit >= 50) {
      EXPECT_EQ(*count, static_cast<std::int64_t>(c.ids.size()));
    }
  }

  auto listed = list_llm_usage_calls(conn(), 10, "2024-03-05", "2024-03-05", "s1", std::nullopt, std::nullopt);
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_EQ(listed->front().session_title, std::optional<std::string>("Trip plan"));

  auto bad = list_llm_usage_calls(conn(), 10, "2024-03-05", "2024-03-06", std::nullopt, std::nullopt, "Conversation");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid parameter: usage_source");
}

TEST_F(LlmUsage, CallListLimitIsAtMostTwoHundred) {
  for (int i = 0; i < 205; ++i) insert_call(fmt::format("id{:03}", i), "2024-03-05", i, "", "");
  auto rows = list_llm_usage_calls(conn(), 1000, "2024-03-05", "2024-03-05", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 200u);
  EXPECT_EQ(rows->front().id, "id204");
}

TEST(LlmUsageCallRowDecoding, DerivedFields) {
  const auto row = [](std::vector<db::DbValue> values) { return db::DbRow(std::move(values), nullptr); };
  using V = db::DbValue;
  auto decoded = decode_llm_usage_call_row(row({V::text("c1"), V::text(" "), V::text("s1"), V::text(" Title "),
                                                V::integer(200), V::integer(-5), V::integer(195), V::integer(1001),
                                                V::integer(77), V::integer(50), V::integer(-3), V::null(),
                                                V::text("tool")}));
  ASSERT_TRUE(decoded) << decoded.error().text();
  LlmUsageCallRow expected;
  expected.id = "c1";
  expected.session_id = "s1";
  expected.session_title = "Title";
  expected.prompt_tokens = 200;
  expected.completion_tokens = 0;
  expected.total_tokens = 195;
  expected.duration_secs = 2;
  expected.created_at = 77;
  expected.cache_read_tokens = 50;
  expected.cache_write_tokens = 0;
  expected.cache_hit_ratio = 0.25;
  expected.purpose = "tool";
  EXPECT_EQ(*decoded, expected);

  struct Case {
    V duration;
    V prompt;
    V cache_read;
    std::optional<std::uint64_t> secs;
    std::optional<double> ratio;
  };
  const std::vector<Case> cases = {
      {V::integer(0), V::integer(0), V::integer(5), std::nullopt, std::nullopt},
      {V::null(), V::integer(100), V::null(), std::nullopt, std::nullopt},
      {V::integer(-20), V::integer(10), V::integer(30), std::nullopt, 1.0},
      {V::integer(1000), V::integer(10), V::integer(0), 1, 0.0},
  };
  for (const Case& c : cases) {
    auto r = decode_llm_usage_call_row(row({V::text("c"), V::null(), V::null(), V::null(), c.prompt, V::integer(0),
                                            V::integer(0), c.duration, V::integer(1), c.cache_read, V::null(),
                                            V::null(), V::null()}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->duration_secs, c.secs);
    EXPECT_EQ(r->cache_hit_ratio, c.ratio);
  }

  auto null_prompt = decode_llm_usage_call_row(row({V::text("c"), V::null(), V::null(), V::null(), V::null()}));
  ASSERT_FALSE(null_prompt);
  EXPECT_EQ(null_prompt.error().text(), "unexpected NULL for i64");
}

TEST_F(LlmUsage, CacheTotals) {
  auto none = llm_usage_cache_totals(conn(), "2024-03-05", "2024-03-05", std::nullopt);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, (LlmUsageCacheTotals{std::nullopt, std::nullopt, 0, 0, 0, 0}));

  insert_call("a", "2024-03-05", 1, ", cache_read_tokens, cache_write_tokens", ", 50, 10");
  insert_call("b", "2024-03-05", 2, ", cache_read_tokens, source", ", 30, 'conversation'");
  insert_call("c", "2024-03-05", 3, "", "");
  auto all = llm_usage_cache_totals(conn(), "2024-03-05", "2024-03-05", std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (LlmUsageCacheTotals{80, 10, 2, 1, 400, 3}));
  auto work = llm_usage_cache_totals(conn(), "2024-03-05", "2024-03-05", "work");
  ASSERT_TRUE(work);
  EXPECT_EQ(*work, (LlmUsageCacheTotals{50, 10, 1, 1, 200, 2}));
}

}  // namespace llm_usage_repo_test
}  // namespace hadrel::repos
