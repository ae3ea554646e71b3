// The reply of a search tool that was cut: the full text goes to a spill file
// under the session's "tool-outputs" directory and the reply says where.
// Blocking (writes one file); thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <hadrel_tools_core/types/tool_context.hpp>

namespace hadrel::app::tools_fs {

// The shown text unchanged when nothing was cut (and it holds neither
// "已截断" nor "省略") or the spill cannot be written; else the shown text
// followed by the spill line naming the file.
std::string spill_search_output(const tools_core::ToolContext& context, std::string_view prefix,
                                std::string_view full_text, std::string_view shown_text);

}  // namespace hadrel::app::tools_fs
