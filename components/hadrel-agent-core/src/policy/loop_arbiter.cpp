#include <hadrel_agent_core/policy/loop_arbiter.hpp>

#include <fmt/format.h>

#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_agent_core/telemetry/llm_generation.hpp>
#include <hadrel_util/text.hpp>

#include "../text_chars.hpp"

namespace hadrel::agent_core {

namespace loop_arbiter_detail {

constexpr std::string_view kPromptHead = "你是 Tolvane 运行时安全裁判，判断 agent 是否陷入无意义死循环。\n";
constexpr std::string_view kPromptRules =
    "规则：\n"
    "- 调研/搜索/抓网页时，多次不同 URL 或换 query 是正常的 → continue\n"
    "- 只读探查（读图尺寸、列目录、print/Image.open 不 save、ls/cat/stat）同参复查 → continue\n"
    "- 同一**写/改**工具、同一参数反复空转且结果无新信息 → stop\n"
    "- 连续失败但在换方法/换 URL → continue\n"
    "- 同一 MCP 工具、同一参数连续 Transport closed / MCP_SESSION_CLOSED → stop（会话已死，再调无新信息）\n"
    "- 看不到完整工具结果时，不得假设「无新信息」→ continue\n"
    "- 不确定时优先 continue（避免误杀合法长任务）\n"
    "只输出一行 JSON，不要其他文字：\n"
    "{\"decision\":\"continue\"|\"stop\",\"reason\":\"<20字内>\"}\n";

const std::string& prompt_text() {
  static const std::string text = std::string(kPromptHead) + std::string(kPromptRules);
  return text;
}

// The first `limit` characters and "…" for a longer text; a shorter one unchanged.
std::string cut_chars(std::string_view text, std::size_t limit) {
  if (text_chars::char_count(text) <= limit) return std::string(text);
  return std::string(text_chars::char_prefix(text, limit)) + "\u2026";
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  if (end <= start) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  return static_cast<std::uint64_t>(ns / 1000000000) * 1000 + static_cast<std::uint64_t>(ns % 1000000000) / 1000000;
}

// The judgement streams nothing to the shell.
void discard_stream_item(llm::LlmStreamEvent) {}

std::chrono::steady_clock::time_point read_clock(const LoopJudgeCase& judge_case) {
  return judge_case.now ? judge_case.now() : std::chrono::steady_clock::now();
}

nlohmann::json prompt_messages_json(const std::string& system, const std::string& user) {
  return nlohmann::json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}});
}

}  // namespace loop_arbiter_detail

std::string_view loop_suspicion_word(LoopSuspicion suspicion) noexcept {
  switch (suspicion) {
    case LoopSuspicion::circuit_repeat: return "circuit_repeat";
    case LoopSuspicion::budget_stalled: return "budget_stalled";
    case LoopSuspicion::post_compaction: return "post_compaction";
    case LoopSuspicion::soft_doom: return "soft_doom";
  }
  return "soft_doom";
}

std::string_view loop_judge_prompt() noexcept { return loop_arbiter_detail::prompt_text(); }

std::string loop_judge_user_message(LoopSuspicion suspicion, std::string_view task_excerpt,
                                    std::string_view recent_calls) {
  namespace d = loop_arbiter_detail;
  return fmt::format(
      "【嫌疑类型】{}\n【用户任务摘录】\n{}\n\n【最近工具调用摘要】\n{}\n\n"
      "注意：摘要里的本次调用通常尚未执行，只因连续同参触发。读尺寸/列目录/print 等探查应 continue；"
      "仅写操作同参空转才 stop。MCP 同参连续 Transport closed / MCP_SESSION_CLOSED 应 stop。\n\n"
      "请判定 continue 或 stop。",
      loop_suspicion_word(suspicion), d::cut_chars(task_excerpt, kLoopTaskExcerptChars),
      d::cut_chars(recent_calls, kLoopRecentCallsChars));
}

bool parse_loop_decision(std::string_view reply) {
  const std::string_view text = util::trim_unicode(reply);
  const std::size_t open = text.find('{');
  if (open == std::string_view::npos) return false;
  const std::size_t close = text.rfind('}');
  if (close == std::string_view::npos || close < open) return false;
  const auto value = nlohmann::json::parse(text.substr(open, close - open + 1), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  const auto decision = value.find("decision");
  if (decision == value.end() || !decision->is_string()) return false;
  const std::string word = util::ascii_lower(decision->get_ref<const std::string&>());
  return word == "stop" || word == "halt" || word == "abort" || word == "no";
}

boost::asio::awaitable<bool> judge_loop(LoopJudgeCase judge_case) {
  namespace d = loop_arbiter_detail;
  const auto start = d::read_clock(judge_case);
  const std::string system(loop_judge_prompt());
  const std::string user =
      loop_judge_user_message(judge_case.suspicion, judge_case.task_excerpt, judge_case.recent_calls);

  ModelCompletionRequest request;
  request.selection = judge_case.selection;
  request.messages = {new_text_message("system", system), new_text_message("user", user)};
  request.headers = judge_case.headers;
  request.cancel = judge_case.cancel;
  ModelCallResult reply = std::unexpected(classified_call_error(std::nullopt, "loop arbiter has no model client"));
  if (judge_case.client) {
    auto call = judge_case.client->complete(std::move(request), d::discard_stream_item);
    reply = co_await std::move(call);
  }
  const std::uint64_t latency = d::elapsed_ms(start, d::read_clock(judge_case));

  LlmGenerationRecord record;
  record.name = "loop_arbiter";
  record.run_id = judge_case.run_id;
  record.session_id = judge_case.session_id;
  record.provider_id = judge_case.selection.provider_id;
  record.model_id = judge_case.selection.model_id;
  record.input = d::prompt_messages_json(system, user);
  record.latency_ms = latency;
  record.metadata["suspicion"] = loop_suspicion_word(judge_case.suspicion);
  if (!reply) {
    record.metadata["failOpen"] = true;
    record_llm_generation(std::move(record));
    co_return false;
  }
  record.output = reply->text;
  if (!reply->usage.empty()) record.usage = reply->usage;
  record_llm_generation(std::move(record));
  co_return parse_loop_decision(reply->text);
}

}  // namespace hadrel::agent_core
