#include <hadrel_repos/llm_usage_repo.hpp>

#include "repo_support.hpp"

#include <hadrel_db/transaction.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>

namespace hadrel::repos {

namespace llm_usage_repo_detail {

namespace chr = std::chrono;

constexpr std::size_t kUsageCallIdLength = 21;
constexpr std::uint32_t kMaxCallListLimit = 200;
constexpr std::int64_t kMsPerSecond = 1000;
constexpr std::int64_t kSecondsPerDay = 86400;

constexpr std::string_view kUpsertDay =
    "INSERT INTO llm_usage_daily (day, prompt_tokens, completion_tokens, total_tokens, call_count, updated_at)"
    " VALUES (?1, ?2, ?3, ?4, 1, ?5)"
    " ON CONFLICT(day) DO UPDATE SET prompt_tokens = prompt_tokens + excluded.prompt_tokens,"
    " completion_tokens = completion_tokens + excluded.completion_tokens,"
    " total_tokens = total_tokens + excluded.total_tokens, call_count = call_count + 1,"
    " updated_at = excluded.updated_at";

constexpr std::string_view kInsertCall =
    "INSERT INTO llm_usage_calls (id, day, session_id, run_id, model, prompt_tokens, completion_tokens,"
    " total_tokens, duration_ms, created_at, cache_read_tokens, cache_write_tokens, source, purpose)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

constexpr std::string_view kSelectDays =
    "SELECT day, prompt_tokens, completion_tokens, total_tokens, call_count FROM llm_usage_daily"
    " WHERE day >= ?1 AND day <= ?2 ORDER BY day ASC";

constexpr std::string_view kSelectDaysForSource =
    "SELECT day, COALESCE(SUM(prompt_tokens), 0), COALESCE(SUM(completion_tokens), 0),"
    " COALESCE(SUM(total_tokens), 0), COUNT(*) FROM llm_usage_calls"
    " WHERE day >= ?1 AND day <= ?2"
    " AND ((?3 = 'work' AND (source IS NULL OR source = 'work')) OR (?3 = 'conversation' AND source = 'conversation'))"
    " GROUP BY day";

constexpr std::string_view kSelectCalls =
    "SELECT c.id, c.model, c.session_id, COALESCE(NULLIF(TRIM(s.title), ''), NULL), c.prompt_tokens,"
    " c.completion_tokens, c.total_tokens, c.duration_ms, c.created_at, c.cache_read_tokens,"
    " c.cache_write_tokens, c.source, c.purpose"
    " FROM llm_usage_calls c LEFT JOIN sessions s ON s.id = c.session_id"
    " WHERE c.day >= ?2 AND c.day <= ?3 AND (?4 IS NULL OR c.session_id = ?4) AND (?5 IS NULL OR c.model = ?5)"
    " AND (?6 IS NULL OR (?7 = 'work' AND (c.source IS NULL OR c.source = 'work'))"
    " OR (?8 = 'conversation' AND c.source = 'conversation'))"
    " ORDER BY c.created_at DESC, c.id DESC LIMIT ?1";

constexpr std::string_view kCountCalls =
    "SELECT COUNT(*) FROM llm_usage_calls WHERE day >= ?1 AND day <= ?2 AND (?3 IS NULL OR session_id=?3)"
    " AND (?4 IS NULL OR model=?4) AND (?5 IS NULL OR (?6 = 'work' AND (source IS NULL OR source = 'work'))"
    " OR (?7 = 'conversation' AND source = 'conversation'))";

constexpr std::string_view kCacheTotals =
    "SELECT SUM(cache_read_tokens), SUM(cache_write_tokens), COUNT(cache_read_tokens), COUNT(cache_write_tokens),"
    " COALESCE(SUM(CASE WHEN cache_read_tokens IS NOT NULL THEN prompt_tokens ELSE 0 END), 0), COUNT(*)"
    " FROM llm_usage_calls WHERE day >= ?1 AND day <= ?2"
    " AND (?3 IS NULL OR (?4 = 'work' AND (source IS NULL OR source = 'work'))"
    " OR (?5 = 'conversation' AND source = 'conversation'))";

constexpr std::array<std::string_view, 2> kSourceWords = {"work", "conversation"};
constexpr std::array<std::string_view, 6> kPurposeWords = {"answer", "routing",        "tool",
                                                           "title",  "recommendation", "compaction"};

std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  if (value % divisor != 0 && value < 0) --quotient;
  return quotient;
}

// The remainder that goes with floor_div, in [0, divisor); never overflows.
std::int64_t floor_mod(std::int64_t value, std::int64_t divisor) {
  const std::int64_t rest = value % divisor;
  return rest < 0 ? rest + divisor : rest;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// Trimmed text, or absent when missing or blank.
std::optional<std::string> trimmed_or_null(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The trimmed text when it is exactly one of `words`, else absent.
template <std::size_t N>
std::optional<std::string> known_word_or_null(const std::optional<std::string>& text,
                                              const std::array<std::string_view, N>& words) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode(*text);
  if (std::find(words.begin(), words.end(), trimmed) == words.end()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::int64_t> capped_cache_count(std::optional<std::int64_t> count, std::int64_t prompt_tokens) {
  if (!count) return std::nullopt;
  return std::min(*count, prompt_tokens);
}

// The stored text when it holds more than white space.
std::optional<std::string> non_blank(std::optional<std::string> text) {
  if (!text || util::is_blank(*text)) return std::nullopt;
  return text;
}

std::int64_t not_negative(std::int64_t value) { return std::max<std::int64_t>(value, 0); }

std::string usage_day_of(std::int64_t now_unix_ms) {
  if (auto at = utc_datetime_from_unix_ms(now_unix_ms)) return format_usage_date(at->date);
  const auto today = chr::floor<chr::days>(chr::system_clock::now());
  return format_usage_date(chr::year_month_day{today});
}

using DayTotals = std::array<std::int64_t, 4>;  // prompt, completion, total, calls

db::DbResult<std::map<std::string, DayTotals>> read_day_map(db::DbConnection& conn, std::string_view sql,
                                                            db::DbResult<db::DbParams> params) {
  if (!params) return std::unexpected(std::move(params.error()));
  HADREL_REPOS_TRY(statement, conn.prepare_cached(sql));
  HADREL_REPOS_CHECK(statement->query(std::move(*params)));
  std::map<std::string, DayTotals> days;
  for (;;) {
    HADREL_REPOS_TRY(row, statement->next_row());
    if (!row) break;
    HADREL_REPOS_TRY(day, row->get_string(0));
    DayTotals totals{};
    for (std::size_t i = 0; i < totals.size(); ++i) {
      HADREL_REPOS_TRY(value, row->get_i64(i + 1));
      totals[i] = value;
    }
    days[std::move(day)] = totals;
  }
  return days;
}

// Heat level of each day by the rank of its total among the positive totals:
// equal totals share a level, the smallest positive total gets 1.
void assign_heat_levels(std::vector<LlmUsageDay>& series) {
  std::vector<std::int64_t> positive;
  for (const LlmUsageDay& day : series) {
    if (day.total_tokens > 0) positive.push_back(day.total_tokens);
  }
  std::sort(positive.begin(), positive.end());
  const double n = static_cast<double>(positive.size());
  for (LlmUsageDay& day : series) {
    if (day.total_tokens <= 0) {
      day.level = 0;
      continue;
    }
    const auto smaller = std::lower_bound(positive.begin(), positive.end(), day.total_tokens) - positive.begin();
    const double share = std::min(static_cast<double>(smaller) / n, 0.999);
    day.level = static_cast<std::uint8_t>(std::floor(share * 4.0)) + 1;
  }
}

std::vector<LlmUsageDay> build_usage_day_series(chr::year_month_day first, chr::year_month_day last,
                                                const std::map<std::string, DayTotals>& days) {
  std::vector<LlmUsageDay> series;
  const chr::sys_days end{last};
  for (chr::sys_days at{first}; at <= end; at += chr::days{1}) {
    LlmUsageDay entry;
    entry.day = format_usage_date(chr::year_month_day{at});
    if (auto found = days.find(entry.day); found != days.end()) {
      entry.prompt_tokens = found->second[0];
      entry.completion_tokens = found->second[1];
      entry.total_tokens = found->second[2];
      entry.call_count = found->second[3];
    }
    series.push_back(std::move(entry));
  }
  assign_heat_levels(series);
  return series;
}

db::DbResult<std::vector<LlmUsageDay>> day_series(db::DbConnection& conn, chr::year_month_day first,
                                                  chr::year_month_day last,
                                                  std::optional<std::string_view> source) {
  const std::string first_day = format_usage_date(first);
  const std::string last_day = format_usage_date(last);
  auto days = source ? read_day_map(conn, kSelectDaysForSource, db::db_params(first_day, last_day, *source))
                     : read_day_map(conn, kSelectDays, db::db_params(first_day, last_day));
  if (!days) return std::unexpected(std::move(days.error()));
  return build_usage_day_series(first, last, *days);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int digits_value(std::string_view text) {
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

}  // namespace llm_usage_repo_detail

namespace lur = llm_usage_repo_detail;

std::optional<UtcDateTime> utc_datetime_from_unix_ms(std::int64_t unix_ms) {
  namespace chr = std::chrono;
  // Remainders taken directly: multiplying a floored quotient back can
  // overflow at the ends of the range.
  const std::int64_t seconds = lur::floor_div(unix_ms, lur::kMsPerSecond);
  const std::int64_t millis = lur::floor_mod(unix_ms, lur::kMsPerSecond);
  const std::int64_t days = lur::floor_div(seconds, lur::kSecondsPerDay);
  const std::int64_t second_of_day = lur::floor_mod(seconds, lur::kSecondsPerDay);
  // Checked before converting so that the calendar arithmetic stays in range.
  const chr::sys_days earliest{chr::year::min() / chr::January / 1};
  const chr::sys_days latest{chr::year::max() / chr::December / 31};
  if (days < earliest.time_since_epoch().count() || days > latest.time_since_epoch().count()) return std::nullopt;
  UtcDateTime at;
  at.date = chr::year_month_day{chr::sys_days{chr::days{days}}};
  at.hour = chr::hours{second_of_day / 3600};
  at.minute = chr::minutes{(second_of_day % 3600) / 60};
  at.second = chr::seconds{second_of_day % 60};
  at.millisecond = chr::milliseconds{millis};
  return at;
}

std::string format_usage_date(std::chrono::year_month_day date) {
  const int year = static_cast<int>(date.year());
  const unsigned month = static_cast<unsigned>(date.month());
  const unsigned day = static_cast<unsigned>(date.day());
  if (year < 0) return fmt::format("-{:04}-{:02}-{:02}", -year, month, day);
  if (year > 9999) return fmt::format("+{}-{:02}-{:02}", year, month, day);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

db::DbStatus record_llm_usage_call(db::DbConnection& conn, std::int64_t prompt_tokens, std::int64_t completion_tokens,
                                   std::optional<std::int64_t> total_tokens, const LlmUsageCallInput& input) {
  return record_llm_usage_call_at(conn, util::now_unix_ms(), prompt_tokens, completion_tokens, total_tokens, input);
}

db::DbStatus record_llm_usage_call_at(db::DbConnection& conn, std::int64_t now_unix_ms, std::int64_t prompt_tokens,
                                      std::int64_t completion_tokens, std::optional<std::int64_t> total_tokens,
                                      const LlmUsageCallInput& input) {
  const std::string day = lur::usage_day_of(now_unix_ms);
  const std::int64_t total = total_tokens.value_or(lur::saturating_add(prompt_tokens, completion_tokens));

  HADREL_REPOS_TRY(transaction, db::DbTransaction::begin(conn));
  HADREL_REPOS_CHECK(conn.execute_cached_with(lur::kUpsertDay, day, prompt_tokens, completion_tokens, total,
                                              now_unix_ms));
  const std::string id = util::generate_nanoid(util::kNanoidAlphabet, lur::kUsageCallIdLength);
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      lur::kInsertCall, id, day, lur::trimmed_or_null(input.session_id), lur::trimmed_or_null(input.run_id),
      lur::trimmed_or_null(input.model), prompt_tokens, completion_tokens, total, input.duration_ms, now_unix_ms,
      lur::capped_cache_count(input.cache_read_tokens, prompt_tokens),
      lur::capped_cache_count(input.cache_write_tokens, prompt_tokens),
      lur::known_word_or_null(input.source, lur::kSourceWords),
      lur::known_word_or_null(input.purpose, lur::kPurposeWords)));
  return transaction.commit();
}

db::DbResult<std::optional<std::string>> parse_usage_source_filter(std::optional<std::string_view> text) {
  if (!text) return std::optional<std::string>{};
  const std::string_view trimmed = util::trim_unicode(*text);
  if (trimmed.empty() || trimmed == "all") return std::optional<std::string>{};
  if (trimmed == "work" || trimmed == "conversation") return std::optional<std::string>{std::string(trimmed)};
  return std::unexpected(db::DbError::invalid_parameter("usage_source"));
}

db::DbResult<std::chrono::year_month_day> parse_usage_date(std::string_view text) {
  namespace chr = std::chrono;
  const auto invalid = [] { return std::unexpected(db::DbError::invalid_parameter("usage_date")); };
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return invalid();
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!lur::is_digit(text[i])) return invalid();
  }
  const chr::year_month_day date{chr::year{lur::digits_value(text.substr(0, 4))},
                                 chr::month{static_cast<unsigned>(lur::digits_value(text.substr(5, 2)))},
                                 chr::day{static_cast<unsigned>(lur::digits_value(text.substr(8, 2)))}};
  if (!date.ok() || format_usage_date(date) != text) return invalid();
  return date;
}

db::DbResult<std::vector<LlmUsageDay>> llm_usage_daily_series(db::DbConnection& conn, std::chrono::year_month_day first,
                                                              std::chrono::year_month_day last) {
  return lur::day_series(conn, first, last, std::nullopt);
}

db::DbResult<std::vector<LlmUsageDay>> llm_usage_daily_series_for_source(db::DbConnection& conn,
                                                                         std::chrono::year_month_day first,
                                                                         std::chrono::year_month_day last,
                                                                         std::string_view source) {
  return lur::day_series(conn, first, last, source);
}

db::DbResult<std::vector<LlmUsageCallRow>> list_llm_usage_calls(db::DbConnection& conn, std::uint32_t limit,
                                                                std::string_view first_day, std::string_view last_day,
                                                                std::optional<std::string_view> session_id,
                                                                std::optional<std::string_view> model,
                                                                std::optional<std::string_view> source_filter) {
  HADREL_REPOS_TRY(source, parse_usage_source_filter(source_filter));
  const std::uint32_t clamped = std::clamp<std::uint32_t>(limit, 1, lur::kMaxCallListLimit);
  return repo_support::read_row_list(
      conn, lur::kSelectCalls,
      db::db_params(static_cast<std::int64_t>(clamped), first_day, last_day, session_id, model, source, source,
                    source),
      decode_llm_usage_call_row);
}

db::DbResult<LlmUsageCallRow> decode_llm_usage_call_row(const db::DbRow& row) {
  HADREL_REPOS_TRY(id, row.get_string(0));
  HADREL_REPOS_TRY(model, row.get_opt_string(1));
  HADREL_REPOS_TRY(session_id, row.get_opt_string(2));
  HADREL_REPOS_TRY(session_title, row.get_opt_string(3));
  HADREL_REPOS_TRY(prompt_tokens, row.get_i64(4));
  HADREL_REPOS_TRY(completion_tokens, row.get_i64(5));
  HADREL_REPOS_TRY(total_tokens, row.get_i64(6));
  HADREL_REPOS_TRY(duration_ms, row.get_opt_i64(7));
  HADREL_REPOS_TRY(created_at, row.get_i64(8));
  HADREL_REPOS_TRY(cache_read_tokens, row.get_opt_i64(9));
  HADREL_REPOS_TRY(cache_write_tokens, row.get_opt_i64(10));
  HADREL_REPOS_TRY(source, row.get_opt_string(11));
  HADREL_REPOS_TRY(purpose, row.get_opt_string(12));

  LlmUsageCallRow call;
  call.id = std::move(id);
  call.model = lur::non_blank(std::move(model));
  call.session_id = lur::non_blank(std::move(session_id));
  if (session_title) {
    const std::string_view title = util::trim_unicode(*session_title);
    if (!title.empty()) call.session_title = std::string(title);
  }
  call.prompt_tokens = lur::not_negative(prompt_tokens);
  call.completion_tokens = lur::not_negative(completion_tokens);
  call.total_tokens = lur::not_negative(total_tokens);
  if (duration_ms && *duration_ms > 0) {
    const auto ms = static_cast<std::uint64_t>(*duration_ms);
    call.duration_secs = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
  }
  call.created_at = created_at;
  if (cache_read_tokens) call.cache_read_tokens = lur::not_negative(*cache_read_tokens);
  if (cache_write_tokens) call.cache_write_tokens = lur::not_negative(*cache_write_tokens);
  if (call.cache_read_tokens && call.prompt_tokens > 0) {
    const double ratio = static_cast<double>(*call.cache_read_tokens) / static_cast<double>(call.prompt_tokens);
    call.cache_hit_ratio = std::clamp(ratio, 0.0, 1.0);
  }
  call.source = lur::non_blank(std::move(source));
  call.purpose = lur::non_blank(std::move(purpose));
  return call;
}

db::DbResult<std::int64_t> count_llm_usage_calls(db::DbConnection& conn, std::string_view first_day,
                                                 std::string_view last_day, std::optional<std::string_view> session_id,
                                                 std::optional<std::string_view> model,
                                                 std::optional<std::string_view> source) {
  HADREL_REPOS_TRY(params, db::db_params(first_day, last_day, session_id, model, source, source, source));
  HADREL_REPOS_TRY(row, conn.query_row_cached(lur::kCountCalls, std::move(params)));
  if (!row) return std::unexpected(db::DbError::not_found());
  return row->get_i64(0);
}

db::DbResult<LlmUsageCacheTotals> llm_usage_cache_totals(db::DbConnection& conn, std::string_view first_day,
                                                         std::string_view last_day,
                                                         std::optional<std::string_view> source) {
  HADREL_REPOS_TRY(params, db::db_params(first_day, last_day, source, source, source));
  HADREL_REPOS_TRY(row, conn.query_row_cached(lur::kCacheTotals, std::move(params)));
  if (!row) return std::unexpected(db::DbError::not_found());
  HADREL_REPOS_TRY(cache_read, row->get_opt_i64(0));
  HADREL_REPOS_TRY(cache_write, row->get_opt_i64(1));
  HADREL_REPOS_TRY(read_rows, row->get_i64(2));
  HADREL_REPOS_TRY(write_rows, row->get_i64(3));
  HADREL_REPOS_TRY(prompt_with_read, row->get_i64(4));
  HADREL_REPOS_TRY(rows, row->get_i64(5));
  return LlmUsageCacheTotals{cache_read, cache_write, read_rows, write_rows, prompt_with_read, rows};
}

}  // namespace hadrel::repos
