// Closed vocabularies shared across subsystems: planning, run sources, tool
// execution, run input modes, search recency, interface languages and host
// capability names. Exact readers are case-sensitive and do not trim; the
// lenient ones say so. All functions are thread-safe.
#pragma once

#include <hadrel_types/provider_presets.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::types {

// A word outside an exactly read vocabulary; `message` is the vocabulary's fixed text.
struct UnknownWordError {
  std::string message;
  bool operator==(const UnknownWordError&) const = default;
};

enum class PlanningPolicy { auto_, always, never };
enum class PlanningDepth { direct, brief, deep };
enum class PlanningState { assessing, reconnaissance, ready, executing, replanning, settled, skipped };
enum class RunSource { local, scheduler, channel, subagent, plan_step, api };
enum class RetryClass { safe, reconcile_then_retry, never };
enum class EffectClass { pure_read, local_idempotent, external_idempotent, irreversible, unknown };
enum class ToolExecutionState {
  planned, waiting_approval, ready, dispatching, succeeded, failed_retryable, failed, unknown, cancelled
};

// "unknown PlanningPolicy: {}"
std::expected<PlanningPolicy, UnknownWordError> parse_planning_policy(std::string_view text);
// "unknown PlanningDepth: {}"
std::expected<PlanningDepth, UnknownWordError> parse_planning_depth(std::string_view text);
// "unknown PlanningState: {}"
std::expected<PlanningState, UnknownWordError> parse_planning_state(std::string_view text);
// "unknown run source: {}"
std::expected<RunSource, UnknownWordError> parse_run_source(std::string_view text);
// "unknown RetryClass: {}"
std::expected<RetryClass, UnknownWordError> parse_retry_class(std::string_view text);
// "unknown EffectClass: {}"
std::expected<EffectClass, UnknownWordError> parse_effect_class(std::string_view text);
// "unknown ToolExecutionState: {}"
std::expected<ToolExecutionState, UnknownWordError> parse_tool_execution_state(std::string_view text);

std::string_view word_of(PlanningPolicy value) noexcept;
std::string_view word_of(PlanningDepth value) noexcept;
std::string_view word_of(PlanningState value) noexcept;
std::string_view word_of(RunSource value) noexcept;
std::string_view word_of(RetryClass value) noexcept;
std::string_view word_of(EffectClass value) noexcept;
std::string_view word_of(ToolExecutionState value) noexcept;

// How text sent to a running run is delivered.
enum class RunInputMode { steer, follow_up, next_turn };

// Exact: "steer"; "followUp"/"follow_up"; "next"/"nextTurn"/"next_turn". Anything else is none.
std::optional<RunInputMode> parse_run_input_mode(std::string_view text) noexcept;
// "steer", "follow_up", "next_turn".
std::string_view word_of(RunInputMode value) noexcept;

// The time filter of web search.
enum class SearchRecency { day, week, month, any };

// Trimmed and ASCII lower-cased: "day", "week", "month", "any"; anything else is none.
std::optional<SearchRecency> parse_search_recency(std::string_view text);

// Lenient reading for rows and settings of older versions; unknown text is auto.
ApiStyle parse_api_style_lenient(std::string_view text);

// The interface language.
enum class UiLanguage { zh, cht, en, es, ja, ko };

// The language code ("zh", "cht", "en", "es", "ja", "ko") of a tag, or none.
std::optional<std::string> normalize_language_code(std::string_view tag);
// The language of a tag; a tag without a code gives zh.
UiLanguage ui_language_of(std::string_view tag);

// A legacy host capability name gives its current name; any other name is returned unchanged.
std::string canonical_capability_name(std::string_view name);
// True exactly for the eight current capability names.
bool is_known_capability(std::string_view name) noexcept;
// True exactly for "tolvane.office" and "tolvane.office.spreadsheet".
bool implies_office_capability(std::string_view name) noexcept;

// Created when a run starts: a state word, three lists that start empty, and
// the caller's flags and number.
struct ConfirmationRecord {
  std::string_view state;  // "confirmed", "unconfirmed" or "none"
  std::vector<std::string> first_list;
  std::vector<std::string> second_list;
  std::vector<std::string> third_list;
  bool unconfirmed = false;
  bool confirmed = false;
  bool flag_a = false;
  bool flag_b = false;
  bool flag_c = false;
  std::int64_t number = 0;
};

// State "confirmed" when `confirmed`, else "unconfirmed" when `unconfirmed`, else "none".
ConfirmationRecord new_confirmation_record(bool unconfirmed, bool confirmed, bool flag_a, bool flag_b, bool flag_c,
                                           std::int64_t number);

}  // namespace hadrel::types
