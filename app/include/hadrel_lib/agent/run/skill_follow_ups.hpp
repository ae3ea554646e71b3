// What a call tells about the run's skills: a call that touched a file inside
// an installed skill registers that skill as used (its folder granted to the
// run's sandbox, its note given once), and a call or user path naming an
// office file whose skill the run has not loaded gives one "[技能]" reminder.
#pragma once

#include <string>
#include <string_view>

#include <hadrel_lib/agent/run/run_task_state.hpp>

namespace hadrel::app::agent_run {

// Source: the tool name, or "user_path" for a file of the user's messages.
std::string skill_reminder_note(std::string_view skill, std::string_view file, bool installed, std::string_view source);

// After a successful call: the installed skill its output path or path argument lies in.
void register_skill_use(RegularTaskState& state, std::string_view tool_name, std::string_view argument_text);

// After every call, at most once per run.
void remind_unloaded_skill(RegularTaskState& state, std::string_view tool_name, std::string_view argument_text);

}  // namespace hadrel::app::agent_run
