// Accounting of model calls: one `llm_usage_calls` row per call and a running
// total per UTC day in `llm_usage_daily`, with the usage pages' queries (day
// series with heat levels, newest-first call list, counts, cache totals).
//
// Stateless functions over a caller-owned connection; every call runs its SQL
// on the calling thread. Day keys are UTC dates written "%Y-%m-%d".
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_db/row.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

// What a recorder hands over besides the three token counts.
struct LlmUsageCallInput {
  std::optional<std::int64_t> duration_ms{};
  std::optional<std::int64_t> cache_read_tokens{};
  std::optional<std::int64_t> cache_write_tokens{};
  std::optional<std::string> model{};
  std::optional<std::string> session_id{};
  std::optional<std::string> run_id{};
  std::optional<std::string> source{};   // "work" or "conversation"; anything else is stored as NULL
  std::optional<std::string> purpose{};  // "answer", "routing", "tool", "title", "recommendation", "compaction"
};

// One day of a dense day series.
struct LlmUsageDay {
  std::string day{};  // "%Y-%m-%d"
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t call_count = 0;
  std::uint8_t level = 0;  // heat level 0 (nothing) to 4 (busiest)

  bool operator==(const LlmUsageDay&) const = default;
};

// One row of the call list.
struct LlmUsageCallRow {
  std::string id{};
  std::optional<std::string> model{};
  std::optional<std::string> session_id{};
  std::optional<std::string> session_title{};
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  std::optional<std::uint64_t> duration_secs{};  // duration rounded up to whole seconds
  std::int64_t created_at = 0;
  std::optional<std::int64_t> cache_read_tokens{};
  std::optional<std::int64_t> cache_write_tokens{};
  std::optional<double> cache_hit_ratio{};  // cache reads over prompt tokens, 0..1
  std::optional<std::string> source{};
  std::optional<std::string> purpose{};

  bool operator==(const LlmUsageCallRow&) const = default;
};

// Cache statistics over the calls of a day range.
struct LlmUsageCacheTotals {
  std::optional<std::int64_t> cache_read_tokens{};   // absent when no call has a cache read count
  std::optional<std::int64_t> cache_write_tokens{};  // absent when no call has a cache write count
  std::int64_t calls_with_cache_read = 0;
  std::int64_t calls_with_cache_write = 0;
  std::int64_t prompt_tokens_with_cache_read = 0;  // prompt tokens of the calls that have a cache read count
  std::int64_t call_count = 0;

  bool operator==(const LlmUsageCacheTotals&) const = default;
};

// A point in time in UTC, split into its calendar date and time of day.
struct UtcDateTime {
  std::chrono::year_month_day date{};
  std::chrono::hours hour{};
  std::chrono::minutes minute{};
  std::chrono::seconds second{};
  std::chrono::milliseconds millisecond{};  // 0..999, the fraction of the second

  bool operator==(const UtcDateTime&) const = default;
};

// Whole seconds are the milliseconds divided by 1000 rounded toward negative
// infinity; the remainder is the fraction. Absent outside the calendar's years.
std::optional<UtcDateTime> utc_datetime_from_unix_ms(std::int64_t unix_ms);

// "%Y-%m-%d" (four-digit year for the years 0 to 9999).
std::string format_usage_date(std::chrono::year_month_day date);

// Accounts one call: adds it to its UTC day's total and inserts its call row,
// both in one transaction. A missing total is prompt plus completion
// (saturating). Times come from the wall clock.
db::DbStatus record_llm_usage_call(db::DbConnection& conn, std::int64_t prompt_tokens, std::int64_t completion_tokens,
                                   std::optional<std::int64_t> total_tokens, const LlmUsageCallInput& input);
// The same at a given time in Unix milliseconds.
db::DbStatus record_llm_usage_call_at(db::DbConnection& conn, std::int64_t now_unix_ms, std::int64_t prompt_tokens,
                                      std::int64_t completion_tokens, std::optional<std::int64_t> total_tokens,
                                      const LlmUsageCallInput& input);

// Trimmed; missing, blank or "all" is no filter; "work" and "conversation"
// are kept; anything else is InvalidParameter "usage_source".
db::DbResult<std::optional<std::string>> parse_usage_source_filter(std::optional<std::string_view> text);

// Exactly "%Y-%m-%d" naming a real date, else InvalidParameter "usage_date".
db::DbResult<std::chrono::year_month_day> parse_usage_date(std::string_view text);

// One entry per day from `first` to `last` inclusive (empty when `last` is
// before `first`), zeros for days without calls, with heat levels.
db::DbResult<std::vector<LlmUsageDay>> llm_usage_daily_series(db::DbConnection& conn, std::chrono::year_month_day first,
                                                              std::chrono::year_month_day last);
// The same counting only the calls of one source word ("work" includes calls
// without a source).
db::DbResult<std::vector<LlmUsageDay>> llm_usage_daily_series_for_source(db::DbConnection& conn,
                                                                         std::chrono::year_month_day first,
                                                                         std::chrono::year_month_day last,
                                                                         std::string_view source);

// Calls of the day range, newest first (ties by id, descending), at most
// `limit` rows (0 is taken as 1, more than 200 as 200). The source filter is
// parsed as parse_usage_source_filter does before anything runs.
db::DbResult<std::vector<LlmUsageCallRow>> list_llm_usage_calls(db::DbConnection& conn, std::uint32_t limit,
                                                                std::string_view first_day, std::string_view last_day,
                                                                std::optional<std::string_view> session_id,
                                                                std::optional<std::string_view> model,
                                                                std::optional<std::string_view> source_filter);

// Decodes, by position, a row of the thirteen call-list columns: id, model,
// session_id, session title, prompt_tokens, completion_tokens, total_tokens,
// duration_ms, created_at, cache_read_tokens, cache_write_tokens, source, purpose.
db::DbResult<LlmUsageCallRow> decode_llm_usage_call_row(const db::DbRow& row);

// Number of calls the list would give without its limit; `source` is an
// already parsed source word or absent.
db::DbResult<std::int64_t> count_llm_usage_calls(db::DbConnection& conn, std::string_view first_day,
                                                 std::string_view last_day, std::optional<std::string_view> session_id,
                                                 std::optional<std::string_view> model,
                                                 std::optional<std::string_view> source);

// Cache statistics of the calls of the day range, optionally of one source word.
db::DbResult<LlmUsageCacheTotals> llm_usage_cache_totals(db::DbConnection& conn, std::string_view first_day,
                                                         std::string_view last_day,
                                                         std::optional<std::string_view> source);

}  // namespace hadrel::repos
