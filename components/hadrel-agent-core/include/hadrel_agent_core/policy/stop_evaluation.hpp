// The vocabulary and inputs of the stop decision after each model turn: the
// eleven verdict words, the per-run nudge counters, the evaluation input, the
// two predicates the decision and its report share, and the "turn_stop"
// observation that reports every decision. Pure apart from the hand-over to
// the observation sink; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::agent_core {

enum class StopVerdict : std::uint8_t {
  ModelStop = 0,
  OptionalFinish = 1,
  ContinueEmpty = 2,
  ContinueReasoningOnly = 3,
  ContinuePostCompact = 4,
  ContinueTruncated = 5,
  ContinuePendingWork = 6,
  ContinueUnconfirmed = 7,
  ContinueShortQa = 8,
  ContinueUnfinished = 9,
  ContinueAttachment = 10,
};
inline constexpr std::string_view kExecuteToolsWord = "execute_tools";
inline constexpr std::uint8_t kStopCounterMax = 255;

// "model_stop", "optional_finish", "continue_empty", ...
std::string_view stop_verdict_word(StopVerdict verdict) noexcept;
// Exact, case-sensitive; none for any other word (also "execute_tools").
std::optional<StopVerdict> parse_stop_verdict(std::string_view word) noexcept;

// The run's nudge counters; the turn loop holds one per run.
struct StopNudgeCounters {
  std::uint32_t business_call_watermark = 0;
  std::uint8_t empty = 0;
  std::uint8_t reasoning_only = 0;
  std::uint8_t post_compact = 0;
  std::uint8_t truncated = 0;
  std::uint8_t pending = 0;
  std::uint8_t unconfirmed = 0;
  std::uint8_t short_answer = 0;
  bool operator==(const StopNudgeCounters&) const = default;
};

// Adds one (saturating at 255) to the counter of the verdict index: 2 empty,
// 3 reasoning-only, 4 post-compact, 5 truncated, 6 pending, 7 unconfirmed,
// 8 and every index above 10 short-answer; 0, 1, 9 and 10 change nothing.
void bump_stop_counter(StopNudgeCounters& counters, std::uint8_t verdict_index) noexcept;

struct StopToolCall {
  std::string name;
  bool marked = false;
};

struct StopEvaluationInput {
  std::string stop_reason = "stop";
  std::string reply_text;
  std::vector<StopToolCall> tool_calls;
  StopNudgeCounters counters;
  std::uint32_t business_tool_calls = 0;
  std::uint32_t primary_artifacts = 0;
  std::uint32_t delivered_files = 0;
  bool last_tool_failed = false;
  bool office_guidance = false;
  bool user_turn_asks_question = false;
  // Set: "model_decision" (the model's stop stands); clear: "confirm_draft".
  bool model_decides_completion = false;
  bool thinking_only = false;
  bool post_compaction = false;
  bool finish_just_settled = false;
  bool pending_background = false;
  bool pending_jobs = false;
};

// The decision the turn loop acts on.
struct StopDecision {
  enum class Kind : std::uint8_t { ExecuteTools, Continue, Stop };
  Kind kind = Kind::Stop;
  StopVerdict verdict = StopVerdict::ModelStop;
  std::string nudge;  // Continue only
};

// After trailing white space and closing quotes, brackets and emphasis marks,
// the text ends with "?" or "？".
bool ends_with_question(std::string_view text);

bool needs_unconfirmed_nudge(const StopEvaluationInput& input, std::string_view visible_reply);

// What keeps the unconfirmed nudge from firing: "model_decision", "finish",
// "no_business", "has_delivered_files", "last_tool_failed", "quota",
// "question" or "none".
std::string_view confirmation_blocked_by(const StopEvaluationInput& input, std::string_view visible_reply);

// The "turn_stop" payload, keys in report order. `decision_kind` 0 is
// execute-tools; the verdict index is read only otherwise.
nlohmann::ordered_json turn_stop_payload(const StopEvaluationInput& input, std::uint8_t decision_kind,
                                         std::uint8_t verdict_index);

// Builds the "turn_stop" observation and hands it to the observation sink.
void record_turn_stop(std::string_view first_id, std::string_view second_id, const StopEvaluationInput& input,
                      std::uint8_t decision_kind, std::uint8_t verdict_index);

}  // namespace hadrel::agent_core
