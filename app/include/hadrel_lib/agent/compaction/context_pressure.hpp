// Context-pressure actions of a request, right after tool-history pruning:
// the request's estimate may start a background checkpoint writer or a
// pre-limit summary, add the goal-stall, pressure and near-threshold notes
// for the model, and it replaces the run's context-pressure status. Never
// fails and never waits for the work it starts. REQUIRES external
// synchronization of the state (the run's sampling step), apart from the
// process-wide registries, which lock themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_lib/agent/compaction/compaction_state.hpp>
#include <hadrel_lib/agent/compaction/tool_history_prune.hpp>
#include <hadrel_repos/message_record.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::core {
class CoreConnection;
}

namespace hadrel::app::agent_compaction {

inline constexpr std::string_view kGoalStallNote =
    "【目标停滞提示】会话目标仍在，但近期任务树未见推进或工具连续失败。请：(1) 用 ask_user 澄清阻塞；或 (2) task list 后调整/abandon 无效项；或 (3) set_goal clear 并说明无法完成的原因。禁止空口宣称已完成。";
inline constexpr std::string_view kHardPressureNote =
    "【工作记忆高压】相对内部历史预算已接近硬阈值（未必等于模型总窗口已满）：禁止新开后台子代理；精简工具输出；优先 finish 或 await 已有子代理；勿重复大段粘贴。若任务尚未交付，请继续推进，勿仅因「省 token」提前结束。";
inline constexpr std::string_view kSoftPressureNote =
    "【工作记忆偏高】相对内部历史预算占用升高：回复可更精炼；工具结果只保留关键句；并行子代理不超过 2 个。这不表示模型 128k 窗口已满——请继续完成用户任务。";
inline constexpr std::string_view kNearThresholdNote =
    "【接近压缩阈值】请优先 remember（global/note）记下关键结论，或将大段结果写入工作区文件再引用路径；勿重复粘贴冗长工具原文。";

// Sorted distinct percentages of the history budget: empty, "standard" or
// "default" 40, 60, 80; "dense" 20, 40, 50, 60, 70, 80; otherwise the whole
// numbers 1..100 of the text split at spaces, commas and semicolons (a
// trailing "%" and a leading "+" allowed), 40, 60, 80 when none counts.
std::vector<std::uint8_t> checkpoint_thresholds(std::string_view density);

// What the actions read of the run besides the compaction state.
struct PressureContext {
  const std::vector<repos::MessageRecord>* history = nullptr;
  util::CancellationToken cancel;
  std::shared_ptr<core::CoreConnection> store;
  std::vector<std::string>* notes = nullptr;  // the run's loop notes
  // The session's goal as the turn already read it (the stall note needs one).
  const std::optional<std::string>* goal = nullptr;
};

void context_pressure_actions(CompactionState& state, const PressureContext& run, std::uint64_t total_estimate,
                              PressureVerdict verdict);

// Whether the session passes the once-a-minute check of the pre-limit summary (recording the time when it does).
bool soft_prefire_start_due(const std::string& session_id);
// The session's pre-limit summary in-flight flag; set returns false when it was set already.
bool mark_soft_prefire_in_flight(const std::string& session_id);
void clear_soft_prefire_in_flight(const std::string& session_id);

}  // namespace hadrel::app::agent_compaction
