// Recognises tool calls that a model wrote into its reply as text (DSML tags,
// tool_call blocks, escaped invoke markup) and numbered tool lines, so such a
// reply is not taken as the answer. Patterns are compiled once per process;
// thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace re2 {
class RE2;
}

namespace hadrel::agent_core {

bool contains_tool_call_markup(std::string_view text);

// The "numbered tool line" pattern: a number, ".", "、" or ")", white space,
// a snake-case name with an underscore and a colon at the start of a line.
const re2::RE2& numbered_tool_line_pattern();
// Non-overlapping matches of that pattern in the text.
std::size_t count_numbered_tool_lines(std::string_view text);

}  // namespace hadrel::agent_core
