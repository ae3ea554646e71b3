// Shell text operations of the managed runtimes that guidance texts rely on:
// whether a word can be a tool's name, and the tool name a shell wrote before
// its "not recognized" phrase. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hadrel::app::provision {

// 1 to 32 characters (trimmed) of ASCII letters, digits, "+", "-" and "_",
// beginning with a letter; a final ".exe" is not counted against the charset.
bool plausible_tool_name(std::string_view text);

// The word without the characters other than ASCII letters, digits, "_" and "-" at its ends.
std::string_view trim_to_name_edges(std::string_view word);

// The tool name written in `before` (the text in front of the phrase): the
// nearest quoted plausible name, else the nearest plausible bare word.
std::optional<std::string> name_before_phrase(std::string_view before);

}  // namespace hadrel::app::provision
