// The failure ledger's step after a call: the session's failure keys are
// added or removed from the call's outcome, and a call that fails the same
// way again gets its "[失败提醒]" reminder, in its result or the pending notes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_lib/agent/run/run_task_state.hpp>

namespace hadrel::app::agent_run {

// The first "[exit code: N]" of a command's result: N as a signed 32-bit
// integer; "?" and "pending" (any case), or no such marker, give none.
std::optional<std::int32_t> command_exit_code(std::string_view result_text);

// `result_text` is the call's result as the model will see it and may get the
// reminder appended. `repeat_noted`: the call's repeat facts carried notes.
void update_failure_ledger(RegularTaskState& state, std::string_view tool_name, std::string_view argument_text,
                           bool failed, std::string& result_text, bool repeat_noted);

}  // namespace hadrel::app::agent_run
