#include <hadrel_lib/agent/loop/step_settlement.hpp>

#include <algorithm>
#include <array>
#include <sstream>

#include <fmt/format.h>

#include <hadrel_agent_core/policy/continuation_nudge.hpp>
#include <hadrel_core/history_visibility.hpp>
#include <hadrel_lib/agent/loop/sample_operations.hpp>
#include <hadrel_types/artifact_class.hpp>
#include <hadrel_types/edition.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_loop {
namespace step_settlement_detail {

constexpr std::array<char32_t, 13> kClosingMarks = {U'\u300D', U'\u201D', U'"', U'\'', U')', U'\uFF09', U'*',
                                                    U'_',      U'`',      U'\u3002', U'.', U'\uFF01', U'!'};

constexpr std::array<std::string_view, 17> kExplanationWords = {
    "解释", "什么意思", "总结一下", "总结下", "概述", "读一下", "读取", "看看", "看一下", "讲讲", "说说",
    "理解", "translate", "explain", "summarize", "what does", "mean"};
constexpr std::array<std::string_view, 19> kProductionA = {
    "生成", "创建", "制作", "撰写", "写一", "写一份", "做一份", "出一份", "排版", "导出", "交付",
    "美化", "编写", "generate", "create", "write a", "export", "produce", "produce"};
constexpr std::array<std::string_view, 20> kOfficeWords = {
    ".pptx", ".docx", ".xlsx", ".ppt", ".xls", ".doc", ".pdf", "pptx", "docx", "xlsx",
    "powerpoint", "office-pptx", "office-docx", "office-xlsx", "可编辑ppt", "可编辑 ppt", "可编辑pptx", "word",
    "excel", "pdf"};
constexpr std::array<std::string_view, 24> kProductionB = {
    "生成", "创建", "制作", "写一", "写一份", "撰写", "排版", "导出", "交付", "美化", "做一份", "出一份",
    "编写", "转成", "整理成", "我要一个", "我要一份", "给我一个", "给我一份", "generate", "create", "write a",
    "export", "produce"};
constexpr std::array<std::string_view, 7> kExplicitTargets = {"office-pptx", "office-docx", "office-xlsx", ".pptx",
                                                              ".docx",       ".xlsx",       ".pdf"};

template <std::size_t N>
bool contains_any(const std::string& text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

bool is_support_file(std::string_view name) {
  const std::string lower = util::ascii_lower(name);
  const std::string_view n = lower;
  return n == "spec.json" || n.ends_with("-spec.json") || n.ends_with("_spec.json") || n == "theme-brief.json" ||
         n.ends_with("-audit.json") || n.ends_with("_audit.json") || n.starts_with("search-") ||
         n.starts_with("search_");
}

bool last_tool_failed(const std::vector<repos::MessageRecord>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->role == "tool") return it->tool_is_error.value_or(false);
  }
  return false;
}

}  // namespace step_settlement_detail

bool user_turn_asks_question(const std::vector<repos::MessageRecord>& messages) {
  using namespace step_settlement_detail;
  const repos::MessageRecord* message = newest_user_message(messages);
  if (!message) return false;
  std::u32string chars = util::code_points(util::trim_unicode(message->content));
  while (!chars.empty() && std::find(kClosingMarks.begin(), kClosingMarks.end(), chars.back()) != kClosingMarks.end()) {
    chars.pop_back();
  }
  if (chars.empty()) return false;
  if (chars == U"继续") return true;
  if (chars.size() == 8) {
    std::string ascii;
    for (char32_t c : chars) ascii.push_back(c < 128 ? static_cast<char>(c) : '\0');
    if (util::ascii_lower(ascii) == "continue") return true;
  }
  const char32_t last = chars.back();
  return last == U'?' || last == U'？' || last == U'吗';
}

bool office_pptx_guidance_needed(const std::vector<repos::MessageRecord>& messages) {
  using namespace step_settlement_detail;
  const repos::MessageRecord* message = newest_user_message(messages);
  if (!message) return false;
  if (message->run_hints && message->run_hints->office_short_path) return false;
  std::istringstream words(message->content);
  for (std::string word; words >> word;) {
    if (word == "/short" || word == "/draft") return false;
  }
  std::string request = message->content;
  const std::string lower_text = util::ascii_lower(message->content);
  if (message->attachments) {
    for (const auto& attachment : *message->attachments) {
      for (const std::string* part : {&attachment.name, &attachment.path}) {
        if (util::is_blank(*part)) continue;
        if (lower_text.find(util::ascii_lower(*part)) != std::string::npos) continue;
        request += "\n" + *part;
      }
    }
  }
  const std::string text = util::ascii_lower(request);
  if (util::is_blank(text)) return false;
  if (contains_any(text, kExplanationWords) && !contains_any(text, kProductionA)) return false;
  return contains_any(text, kOfficeWords) && (contains_any(text, kProductionB) || contains_any(text, kExplicitTargets));
}

std::uint32_t count_delivered_files(const std::vector<std::string>& paths) {
  using namespace step_settlement_detail;
  std::uint32_t count = 0;
  for (const auto& path : paths) {
    if (is_support_file(types::file_name_of_path(path))) continue;
    if (types::path_has_component(path, "qa")) continue;
    const types::ArtifactClass cls = types::classify_artifact_path(path, "");
    if (types::path_has_component(path, "work") && cls.kind != types::ArtifactKind::document) continue;
    if (cls.role == types::ArtifactRole::hidden) continue;
    if (cls.kind == types::ArtifactKind::code || cls.kind == types::ArtifactKind::hidden_code) continue;
    if (cls.role == types::ArtifactRole::intermediate && cls.kind == types::ArtifactKind::image) continue;
    ++count;
  }
  return count;
}

agent_core::StopEvaluationInput gather_turn_stop_facts(LoopState& state, const StepCompletion& step,
                                                       bool finish_just_settled) {
  agent_core::StopEvaluationInput input;
  input.pending_jobs = state.pending_jobs_flag || (state.services.has_unsettled_jobs && state.services.has_unsettled_jobs(state));
  input.pending_background =
      state.pending_children_flag || (state.services.has_pending_children && state.services.has_pending_children(state));
  input.model_decides_completion = !types::is_intl_edition();
  input.stop_reason = step.finish_reason.value_or("stop");
  input.reply_text = step.raw_text.empty() ? step.text : step.raw_text;
  input.thinking_only = util::is_blank(step.text) && !step.reasoning.empty();
  input.counters = state.counters;
  input.post_compaction = step.context_compacted || state.post_compaction;
  if (state.task) {
    input.business_tool_calls = state.task->counters.substantive_calls;
    input.primary_artifacts =
        state.services.count_primary_deliverables ? state.services.count_primary_deliverables(state) : 0;
    input.delivered_files = count_delivered_files(state.delivered_files);
    input.last_tool_failed = step_settlement_detail::last_tool_failed(state.history);
    input.office_guidance = office_pptx_guidance_needed(state.history);
    input.user_turn_asks_question = user_turn_asks_question(state.history);
  }
  input.finish_just_settled = finish_just_settled;
  return input;
}

LoopFailure pending_child_timeout(std::uint32_t still_pending) {
  return LoopFailure::coded("PENDING_CHILD_TIMEOUT", fmt::format("等待后台子任务超时，仍有 {} 个任务未结算", still_pending));
}

LoopFailure pending_child_failed(std::string_view child_id, std::string_view error) {
  return LoopFailure::coded("PENDING_CHILD_FAILED", fmt::format("后台子任务 {} 失败：{}", child_id, error));
}

boost::asio::awaitable<SettlementResult> settle_step(LoopState& state, const StepCompletion& step,
                                                     bool finish_just_settled) {
  using agent_core::StopDecision;
  using agent_core::StopVerdict;
  const agent_core::StopEvaluationInput input = gather_turn_stop_facts(state, step, finish_just_settled);
  const StopDecision decision = agent_core::evaluate_turn_stop(input);
  const auto code = static_cast<std::uint8_t>(decision.verdict);
  agent_core::record_turn_stop(state.run_id(), state.session_id(), input,
                               decision.kind == StopDecision::Kind::ExecuteTools ? 0 : 1, code);
  switch (decision.kind) {
    case StopDecision::Kind::ExecuteTools:
      co_return StepSettlement{true, StopVerdict::ModelStop};
    case StopDecision::Kind::Continue:
      agent_core::bump_stop_counter(state.counters, code);
      if (decision.verdict == StopVerdict::ContinueUnconfirmed) {
        state.counters.business_call_watermark = input.business_tool_calls;
      }
      state.notes().push_back(decision.nudge);
      state.post_compaction = false;
      co_return StepSettlement{true, decision.verdict};
    case StopDecision::Kind::Stop:
      break;
  }
  if (decision.verdict != StopVerdict::ContinuePendingWork) co_return StepSettlement{false, decision.verdict};
  if (!state.services.settle_pending_children) {
    if (input.pending_background || input.pending_jobs) {
      co_return std::unexpected(not_available("waiting for pending child runs and background jobs"));
    }
    co_return StepSettlement{false, StopVerdict::ContinuePendingWork};
  }
  auto waiting = state.services.settle_pending_children(state);
  auto settled = co_await std::move(waiting);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  co_return StepSettlement{settled->settled > 0, StopVerdict::ContinuePendingWork};
}

}  // namespace hadrel::app::agent_loop
