// How the end of a turn fails a run over its deliveries and its unfinished
// work: the coded failures built from a delivery check's finding, a full disk,
// an office skill without its dependencies and an incomplete stop verdict,
// and the text the Stop hook receives as the last assistant message.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <hadrel_lib/agent/loop/loop_state.hpp>

namespace hadrel::app::agent_delivery {

inline constexpr std::string_view kStorageFullMessage =
    "本机磁盘空间不足，无法继续保存本次处理结果。请先清理系统盘或 Tolvane 数据所在磁盘以释放空间，再重试；请保留聊天记录和已"
    "生成文件";
inline constexpr std::string_view kArtifactStorageMessage =
    "无法保存本次交付快照。已生成文件未删除，请检查保存目录的访问权限和磁盘状态后重试";
inline constexpr std::string_view kPptxIncompleteMessage =
    "This task did not deliver an openable PowerPoint file. Check the PowerPoint skill or tool error and retry.";

// What a delivery check found wrong.
struct DeliveryMessage {
  std::string text;  // reading the ledger or the store failed
};
struct DeliveryIncomplete {
  std::string extension;
  std::string detail;  // of the last check that failed for it
};
struct DeliveryStorageFailure {
  std::string error;
  bool storage_full = false;  // the error is a full disk
  std::string source_path;
  std::string snapshot_root;
};
using DeliveryFailure = std::variant<DeliveryMessage, DeliveryIncomplete, DeliveryStorageFailure>;

agent_loop::LoopFailure delivery_failure_to_run_error(const DeliveryFailure& failure);
agent_loop::LoopFailure storage_full_error(std::string detail);
// Verdicts 2-6 and 9 give "RUN_INCOMPLETE"; the others none.
std::optional<agent_loop::LoopFailure> run_incomplete_for_verdict(std::uint8_t verdict);

struct GoalLoopInputs {
  bool goal_open = false;
  bool plan_mode = false;
  bool goal_active = false;
  bool targets_written = false;
};
std::optional<agent_loop::LoopFailure> goal_incomplete_error(const GoalLoopInputs& inputs, bool idle_claimed);

// None for an incomplete verdict; else the finish text when given, else the final text; none when empty.
std::optional<std::string> stop_hook_last_message(std::uint8_t verdict, bool finish_called, std::string_view finish_text,
                                                  std::string_view final_text);

}  // namespace hadrel::app::agent_delivery
