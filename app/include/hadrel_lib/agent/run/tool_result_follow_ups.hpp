// The bookkeeping around one call's result in the dispatch: the output is
// finalised for the model, the per-tool follow-ups, the internal "after"
// hooks and the failure ledger run before it is recorded, and afterwards the
// call's progress, its failure report, the guidance notes and the skill
// reminder of the run are updated.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <hadrel_lib/agent/run/dispatch_working_state.hpp>

namespace hadrel::app::agent_run {

inline constexpr std::string_view kRewriteNote = "[写盘] 同一文件已整篇写过。若只需改几处请 apply_edit，不要再 write_file 覆盖。";
inline constexpr std::string_view kRepeatedEditNote = "[改稿] 同一文件已多次 apply_edit。请把剩余修改合并到一次调用。";
inline constexpr std::string_view kQuestionsNote =
    "[提问事实] 本 run 已完成 3 次提问；后续 ask_user 仍可执行。若现有信息足够，请直接按合理假设推进，避免重复询问同一决定。";

namespace dispatch_detail {

// The output as the model will see it: paths hidden, projected, with its window receipt and search note.
void finalize_call_output(Dispatch& d, std::size_t index, tools_core::ToolOutput& output);

// Before the result is recorded: the tool follow-ups of a successful call, the
// internal "after" hooks, the failure ledger (whose reminder may join the
// result) and the search budget note.
boost::asio::awaitable<void> follow_up_before_recording(std::shared_ptr<Dispatch> d, std::size_t index,
                                                        std::shared_ptr<tools_core::ToolOutput> output);

// After the result was recorded: produced files, the failure report, progress baselines, the guidance
// notes and the skill reminder; the stop that ends the dispatch when produced files cannot be registered.
std::optional<RunStop> follow_up_call(Dispatch& d, std::size_t index, const tools_core::ToolOutput& output);

}  // namespace dispatch_detail
}  // namespace hadrel::app::agent_run
