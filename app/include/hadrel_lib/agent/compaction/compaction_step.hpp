// The history work of a sampling step between context assembly and the
// request build: the session's compact view stays applied, old tool results
// are pruned, the pressure actions run, a hard verdict compacts the history
// (session lock, adopted views, the user's verbatim messages, checkpoint,
// engine, notes, anchor check), and an overflow retry that no compaction has
// advanced ends the step. REQUIRES external synchronization (the step owns
// the run's sampling state).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <hadrel_lib/agent/compaction/compaction_state.hpp>
#include <hadrel_lib/agent/compaction/tool_history_prune.hpp>
#include <hadrel_lib/agent/loop/loop_state.hpp>

namespace hadrel::app::agent_run {
struct RunParams;
}

namespace hadrel::app::agent_compaction {

inline constexpr std::string_view kUserContextSaveFailed = "[记忆] 用户原文保存失败，暂保留原会话上下文：";
inline constexpr std::string_view kNoCheckpointNote = "[检查点] 未得到可用检查点，本轮改用摘要/启发式压缩。";
inline constexpr std::string_view kCheckpointWaitNote = "[检查点] 等待后台写入超时，本轮改用摘要/启发式压缩。";
inline constexpr std::string_view kLlmSummaryNote = "上下文已用 LLM 结构化摘要压缩，请据此继续，勿重做已完成工作。";
inline constexpr std::string_view kCheckpointRebuildNote =
    "上下文已基于会话检查点重建，请依据检查点和近期消息继续，勿重做已完成工作。";
inline constexpr std::string_view kProjectionWriteFailedNote =
    "[上下文] 压缩投影写入失败，保留当前历史，未推进压缩代际。";
inline constexpr std::string_view kNothingCommittedNote = "上下文旧消息无可提交的压缩结果，请精简后续回复并尽快收尾。";
inline constexpr std::string_view kOverflowNoProgress = "上下文溢出后压缩表面没有推进，已停止重复提交同一请求";

// The run's compaction state from its parameters: the session's folder, the
// history budget (the run's context window; 0 when unknown) and the ratios.
std::shared_ptr<CompactionState> make_compaction_state(const agent_run::RunParams& params, double soft_ratio,
                                                       double hard_ratio);

// The note of a committed compaction's strategy.
std::string committed_note(std::string_view strategy, std::uint32_t replaced);

// The compaction of a hard verdict; a value ends the step (cancelled, SampleAgain).
boost::asio::awaitable<std::optional<agent_loop::SampleOutcome>> compaction_step(agent_loop::LoopState& state,
                                                                                std::uint64_t current_tokens);

// Pruning, pressure actions, compaction and the overflow guard of one
// request; a value ends the step. Nothing happens for a run without a
// compaction state.
boost::asio::awaitable<std::optional<agent_loop::SampleOutcome>> prune_and_compact(agent_loop::LoopState& state,
                                                                                  agent_loop::TurnContext& context);

}  // namespace hadrel::app::agent_compaction
