#include <hadrel_lib/agent/run/repeat_guard.hpp>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <hadrel_agent_core/policy/tool_call_policy.hpp>
#include <hadrel_util/stderr_line.hpp>

namespace hadrel::app::agent_run {
namespace repeat_guard_detail {

constexpr std::size_t kSuspiciousRepeats = 3;
constexpr std::array<std::string_view, 6> kExempt = {"update_todos", "todo_write", "think", "reason", "finish", "remember"};

bool is_exempt(std::string_view tool_name) {
  return std::find(kExempt.begin(), kExempt.end(), tool_name) != kExempt.end();
}

// Read-only tools, and colour measurements of images. Whether a shell command
// only reads is the shell policy's call; without it a repeated command counts.
bool is_read_only_call(std::string_view tool_name, std::string_view argument_text) {
  if (agent_core::is_readonly_tool(tool_name)) return true;
  return tool_name == "image_measure" && argument_text.find("dominant_colors") != std::string_view::npos;
}

}  // namespace repeat_guard_detail

std::string repeat_signature(std::string_view tool_name, std::string_view argument_text) {
  return fmt::format("{}\n{}", tool_name, argument_text);
}

void record_repeat_signature(TurnFacts& facts, std::string_view tool_name, std::string_view argument_text) {
  facts.recent_signatures.push_back(repeat_signature(tool_name, argument_text));
  // Only the tail matters to the guard; keep the list bounded.
  constexpr std::size_t kKept = 16;
  if (facts.recent_signatures.size() > kKept) {
    facts.recent_signatures.erase(facts.recent_signatures.begin(),
                                  facts.recent_signatures.end() - static_cast<std::ptrdiff_t>(kKept));
  }
}

std::optional<RunStop> check_repeat(RegularTaskState& state, std::string_view tool_name,
                                    std::string_view argument_text) {
  using namespace repeat_guard_detail;
  const auto& signatures = state.turn_facts.recent_signatures;
  std::size_t repeats = 0;
  if (!signatures.empty()) {
    const std::string& newest = signatures.back();
    for (auto it = signatures.rbegin(); it != signatures.rend() && *it == newest; ++it) ++repeats;
  }
  if (is_exempt(tool_name) || is_read_only_call(tool_name, argument_text) || repeats < kSuspiciousRepeats) {
    return std::nullopt;
  }
  if (!state.run.repeat_guard_enforced || state.run.repeat_guard_advisory) {
    auto& notes = state.system_notes;
    if (std::find(notes.begin(), notes.end(), kRepeatAdvisoryNote) == notes.end()) {
      notes.emplace_back(kRepeatAdvisoryNote);
    }
    return std::nullopt;
  }
  state.notes_detail.reset();
  return RunStop{"LOOP_REPEAT", "检测到连续以相同参数调用写操作（疑似死循环），已停止。", "loop_repeat", std::nullopt};
}

RunStop doom_loop_stop(std::string message) { return RunStop{"LOOP_REPEAT", std::move(message), "doom_loop", std::nullopt}; }

std::string permission_timeout_text(bool long_wait, bool without_advice) {
  std::string text = fmt::format("权限确认超时（{} 分钟），未执行该工具。", long_wait ? 10 : 1);
  if (!without_advice) {
    text += "没有新的授权信息时，避免重复提交同一操作或换工具发起相同的审批。继续能独立完成的步骤；"
            "仍依赖这项授权的，在汇报中说明未执行的步骤和所需确认。";
  }
  return text;
}

boost::asio::awaitable<std::vector<std::string>> fill_interrupted(const RegularTaskState& state,
                                                                  const std::vector<llm::LlmToolCall>& calls,
                                                                  const std::set<std::string>& answered) {
  std::vector<std::string> filled;
  for (const auto& call : calls) {
    if (call.id.empty() || answered.contains(call.id)) continue;
    // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
    auto task = record_tool_outcome(state, call.id, call.name, std::string(kInterruptedToolResult), true);
    auto recorded = co_await std::move(task);
    if (!recorded) {
      util::write_stderr_line(fmt::format("[agent] 中断补齐 tool 结果失败 call_id={}: {}", call.id, recorded.error().message));
      continue;
    }
    filled.push_back(call.id);
  }
  co_return filled;
}

}  // namespace hadrel::app::agent_run
