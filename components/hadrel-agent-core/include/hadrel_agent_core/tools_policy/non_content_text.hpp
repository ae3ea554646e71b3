// Whether a reply text carries nothing for the user: tool calls written as
// text, or nothing but internal-context blocks. Pure; thread-safe.
#pragma once

#include <string_view>

namespace hadrel::agent_core {

// True for text-form tool-call markup and for text that is only
// internal-context blocks. (The filler phrases the history compaction
// recognises are not part of this build, so no other text counts.)
bool is_non_content_text(std::string_view text);

}  // namespace hadrel::agent_core
