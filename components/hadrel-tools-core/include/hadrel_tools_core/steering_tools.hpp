// The tools through which the model steers its own run: `finish` ends the
// task with a summary for the user, `think` records an intermediate
// reflection, `set_goal` keeps the session's written completion criterion.
// Stateless; safe to share between calls.
#pragma once

#include <string_view>

#include <hadrel_tools_core/types/tool_registry.hpp>

namespace hadrel::tools_core {

// The turn loop recognises a finished task by this mark at the start of a tool result.
inline constexpr std::string_view kFinishMarker = "__finish__";

ToolHandle make_finish_tool();
ToolHandle make_think_tool();
// Reads and writes the goal of the context's session in the main database.
ToolHandle make_set_goal_tool();

}  // namespace hadrel::tools_core
