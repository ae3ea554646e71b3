#include <hadrel_agent_core/policy/continuation_nudge.hpp>

#include <array>
#include <string>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {
namespace continuation_nudge_detail {

constexpr std::string_view kProtocolText =
    "上一轮返回了未执行的工具协议文本。请使用接口原生 function_call 继续，不要把协议或内部规则当作给用户的答复。";
constexpr std::string_view kNoVisibleAnswer = "上一轮没有可见答复。请给出当前结论或继续调用工具，不要空停。";
constexpr std::string_view kReasoningOnly = "上一轮只有思考没有可见答复。请给出当前结论或继续调用工具。";
constexpr std::string_view kReasoningAfterFailure =
    "上一轮工具已失败，随后只有思考没有可见答复。请向用户说明失败原因或改换已授权的做法，不要只思考。";
constexpr std::string_view kPostCompact = "上下文已压缩。若还有下一步请继续；否则给出当前结论。";
constexpr std::string_view kTruncated = "上一轮输出被截断。请从截断处继续，或先给出目前已完成的结论。";
constexpr std::string_view kPendingWork =
    "后台子代理或后台任务尚未收割。请立即 await_subagents / job_output，不要只汇报计划。";
constexpr std::string_view kUnconfirmed =
    "上一轮没有工具调用，也没有 finish；本 run 已执行过工具，但尚未登记任何交付产物。若任务已完成或需要用户决定，请直接给出"
    "最终结论——用户要的具体结果（读到的数值、编号、标题、原文、路径等）要写进答复正文，不要只复述任务或描述做过的操作；若"
    "还有已授权的步骤，请在本轮直接调用工具继续，不要只描述下一步。";
constexpr std::string_view kShortAnswer = "上一轮没有工具调用，也还没有完整答复。请直接回答用户的问题，或调用工具继续。";

constexpr std::array<std::string_view, 4> kNonBusinessTools = {"think", "update_todos", "todo_write", "remember"};

std::uint8_t used_count(const StopNudgeCounters& counters, StopVerdict kind) {
  switch (kind) {
    case StopVerdict::ContinueEmpty: return counters.empty;
    case StopVerdict::ContinueReasoningOnly: return counters.reasoning_only;
    case StopVerdict::ContinuePostCompact: return counters.post_compact;
    case StopVerdict::ContinueTruncated: return counters.truncated;
    case StopVerdict::ContinuePendingWork: return counters.pending;
    default: return 0;
  }
}

StopDecision nudge(const StopEvaluationInput& input, StopVerdict kind, std::string_view text) {
  StopDecision decision;
  decision.verdict = kind;
  if (kind == StopVerdict::ContinueUnconfirmed || kind == StopVerdict::ContinueShortQa) {
    decision.kind = StopDecision::Kind::Continue;
    decision.nudge = std::string(text);
    return decision;
  }
  const std::uint8_t limit = kind == StopVerdict::ContinuePendingWork ? 2 : 1;
  if (used_count(input.counters, kind) < limit) {
    decision.kind = StopDecision::Kind::Continue;
    decision.nudge = std::string(text);
  } else {
    decision.kind = StopDecision::Kind::Stop;
  }
  return decision;
}

std::string lower_trimmed(std::string_view text) { return util::ascii_lower(util::trim_unicode(text)); }

}  // namespace continuation_nudge_detail

bool is_length_stop_reason(std::string_view reason) {
  const std::string r = continuation_nudge_detail::lower_trimmed(reason);
  return r == "length" || r == "max_tokens" || r == "max_output_tokens";
}

bool is_incomplete_stop_reason(std::string_view reason) {
  return continuation_nudge_detail::lower_trimmed(reason) == "incomplete";
}

bool is_short_plain_answer(const StopEvaluationInput& input, std::string_view visible) {
  if (input.model_decides_completion || input.counters.short_answer != 0 || input.business_tool_calls != 0 ||
      !input.user_turn_asks_question || input.finish_just_settled) {
    return false;
  }
  if (ends_with_question(visible)) return false;
  const std::size_t chars = util::code_points(util::trim_unicode(visible)).size();
  return chars >= 1 && chars <= 240;
}

StopDecision evaluate_turn_stop(const StopEvaluationInput& input) {
  using namespace continuation_nudge_detail;
  for (const auto& call : input.tool_calls) {
    if (call.marked) continue;
    bool plain = false;
    for (auto name : kNonBusinessTools) plain = plain || call.name == name;
    if (!plain) return StopDecision{StopDecision::Kind::ExecuteTools, StopVerdict::ModelStop, {}};
  }
  if (input.pending_background) return nudge(input, StopVerdict::ContinuePendingWork, kPendingWork);
  if (input.finish_just_settled || input.pending_jobs) {
    if (input.pending_jobs) return nudge(input, StopVerdict::ContinuePendingWork, kPendingWork);
    return StopDecision{StopDecision::Kind::Stop, StopVerdict::OptionalFinish, {}};
  }
  const bool answer_blank = util::is_blank(input.reply_text);
  if (input.post_compaction && answer_blank) return nudge(input, StopVerdict::ContinuePostCompact, kPostCompact);
  if (is_length_stop_reason(input.stop_reason)) return nudge(input, StopVerdict::ContinueTruncated, kTruncated);
  if (input.thinking_only) {
    if (is_incomplete_stop_reason(input.stop_reason)) return nudge(input, StopVerdict::ContinueTruncated, kTruncated);
    return nudge(input, StopVerdict::ContinueReasoningOnly,
                 input.last_tool_failed ? kReasoningAfterFailure : kReasoningOnly);
  }
  const std::string visible = remove_internal_context_blocks(input.reply_text);
  const bool visible_blank = util::is_blank(visible);
  if (is_incomplete_stop_reason(input.stop_reason) && visible_blank) {
    return nudge(input, StopVerdict::ContinueTruncated, kTruncated);
  }
  if (looks_like_status_text(input.reply_text) || looks_like_status_text(visible)) {
    return nudge(input, StopVerdict::ContinueEmpty, kProtocolText);
  }
  if (!visible_blank) {
    if (needs_unconfirmed_nudge(input, visible)) return nudge(input, StopVerdict::ContinueUnconfirmed, kUnconfirmed);
    if (is_short_plain_answer(input, visible)) return nudge(input, StopVerdict::ContinueShortQa, kShortAnswer);
    return StopDecision{StopDecision::Kind::Stop, StopVerdict::ModelStop, {}};
  }
  return nudge(input, StopVerdict::ContinueEmpty, answer_blank ? kNoVisibleAnswer : kProtocolText);
}

}  // namespace hadrel::agent_core
