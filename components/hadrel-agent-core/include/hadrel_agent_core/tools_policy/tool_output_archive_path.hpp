// Whether a path names a file of the tool-output archive, which the file
// tools do not read whole into a conversation. Reads the environment and
// resolves both paths on disk; thread-safe.
#pragma once

#include <string_view>

namespace hadrel::agent_core {

// HADREL_TOOL_OUTPUT_RETRIEVE is "1", "on", "yes" or "true" (trimmed, any case).
bool tool_output_retrieval_enabled();

// False when a range was given or retrieval is off; otherwise true when the
// canonical path lies under the canonical archive root and one of its
// components is "tool-outputs". A path that cannot be resolved is not one.
bool is_tool_output_archive_path(std::string_view path, std::string_view archive_root, bool range_given);

}  // namespace hadrel::agent_core
