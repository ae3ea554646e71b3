#include <hadrel_agent_core/policy/stop_evaluation.hpp>

#include <array>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_core/context/runtime_observation.hpp>
#include <hadrel_util/text.hpp>

#include "../text_chars.hpp"

namespace hadrel::agent_core {

namespace stop_evaluation_detail {

constexpr std::array<std::string_view, 11> kVerdictWords = {
    "model_stop",           "optional_finish",     "continue_empty",        "continue_reasoning_only",
    "continue_post_compact", "continue_truncated", "continue_pending_work", "continue_unconfirmed",
    "continue_short_qa",    "continue_unfinished", "continue_attachment"};

// Closing marks stripped from the end before looking for a question mark.
constexpr std::array<std::u32string_view, 9> kClosingMarks = {U"」", U"”", U"\"", U"'", U")", U"）", U"*", U"_", U"`"};

bool quota_spent(const StopEvaluationInput& input) {
  const std::uint8_t used = input.counters.unconfirmed;
  if (used >= 3) return true;
  return used >= 1 && input.business_tool_calls <= input.counters.business_call_watermark;
}

void bump(std::uint8_t& counter) {
  if (counter < kStopCounterMax) ++counter;
}

}  // namespace stop_evaluation_detail

std::string_view stop_verdict_word(StopVerdict verdict) noexcept {
  const auto index = static_cast<std::size_t>(verdict);
  return index < stop_evaluation_detail::kVerdictWords.size() ? stop_evaluation_detail::kVerdictWords[index]
                                                              : std::string_view("continue_short_qa");
}

std::optional<StopVerdict> parse_stop_verdict(std::string_view word) noexcept {
  const auto& words = stop_evaluation_detail::kVerdictWords;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return static_cast<StopVerdict>(i);
  }
  return std::nullopt;
}

void bump_stop_counter(StopNudgeCounters& counters, std::uint8_t verdict_index) noexcept {
  using stop_evaluation_detail::bump;
  switch (verdict_index) {
    case 0:
    case 1:
    case 9:
    case 10: return;
    case 2: bump(counters.empty); return;
    case 3: bump(counters.reasoning_only); return;
    case 4: bump(counters.post_compact); return;
    case 5: bump(counters.truncated); return;
    case 6: bump(counters.pending); return;
    case 7: bump(counters.unconfirmed); return;
    default: bump(counters.short_answer); return;
  }
}

bool ends_with_question(std::string_view text) {
  std::u32string chars = util::code_points(text);
  while (!chars.empty() && util::is_unicode_white_space(chars.back())) chars.pop_back();
  const auto is_closing = [](char32_t c) {
    for (auto mark : stop_evaluation_detail::kClosingMarks) {
      if (mark.front() == c) return true;
    }
    return false;
  };
  while (!chars.empty() && is_closing(chars.back())) chars.pop_back();
  return !chars.empty() && (chars.back() == U'?' || chars.back() == U'？');
}

bool needs_unconfirmed_nudge(const StopEvaluationInput& input, std::string_view visible_reply) {
  if (input.model_decides_completion) return false;
  if (input.business_tool_calls == 0) return false;
  if (stop_evaluation_detail::quota_spent(input)) return false;
  if (input.finish_just_settled || input.delivered_files != 0 || input.last_tool_failed) return false;
  return !ends_with_question(visible_reply);
}

std::string_view confirmation_blocked_by(const StopEvaluationInput& input, std::string_view visible_reply) {
  if (input.model_decides_completion) return "model_decision";
  if (input.finish_just_settled) return "finish";
  if (input.business_tool_calls == 0) return "no_business";
  if (input.delivered_files != 0) return "has_delivered_files";
  if (input.last_tool_failed) return "last_tool_failed";
  if (stop_evaluation_detail::quota_spent(input)) return "quota";
  return ends_with_question(visible_reply) ? "question" : "none";
}

nlohmann::ordered_json turn_stop_payload(const StopEvaluationInput& input, std::uint8_t decision_kind,
                                         std::uint8_t verdict_index) {
  const std::string visible = visible_reply_text(input.reply_text);
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["stopReason"] = input.stop_reason;
  payload["visibleChars"] = text_chars::char_count(visible);
  payload["thinkingOnly"] = input.thinking_only;
  payload["endsWithQuestion"] = ends_with_question(visible);
  payload["businessToolCalls"] = input.business_tool_calls;
  payload["deliveredFiles"] = input.delivered_files;
  payload["primaryArtifacts"] = input.primary_artifacts;
  payload["lastToolFailed"] = input.last_tool_failed;
  payload["officeGuidance"] = input.office_guidance;
  payload["userTurnAsksQuestion"] = input.user_turn_asks_question;
  payload["unconfirmedUsed"] = input.counters.unconfirmed;
  payload["shortQaUsed"] = input.counters.short_answer;
  payload["pendingBackground"] = input.pending_background;
  payload["pendingJobs"] = input.pending_jobs;
  payload["stopCode"] =
      decision_kind == 0 ? kExecuteToolsWord : stop_verdict_word(static_cast<StopVerdict>(verdict_index));
  payload["textCompletionPolicy"] = input.model_decides_completion ? "model_decision" : "confirm_draft";
  payload["finishJustSettled"] = input.finish_just_settled;
  payload["confirmationBlockedBy"] = confirmation_blocked_by(input, visible);
  return payload;
}

void record_turn_stop(std::string_view first_id, std::string_view second_id, const StopEvaluationInput& input,
                      std::uint8_t decision_kind, std::uint8_t verdict_index) {
  RuntimeObservation observation;
  observation.first_id = std::string(first_id);
  observation.second_id = std::string(second_id);
  observation.kind = "turn_stop";
  observation.payload = turn_stop_payload(input, decision_kind, verdict_index);
  observation.code = observation.payload["stopCode"].get<std::string>();
  observation.flag = true;
  dispatch_runtime_observation(std::move(observation));
}

}  // namespace hadrel::agent_core
