// The paths a user wrote in a message, and whether a candidate path lies at or
// below one of them: how tools check that a path they are asked to add was
// really named by the user in this turn. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::extensions {

// The path-like tokens of a text, in order: absolute POSIX paths and "~"
// paths starting the text or following white space, drive paths such as
// "C:\" or "C:/", and quoted paths. Trailing punctuation of the sentence is
// not part of a token.
std::vector<std::string> extract_path_tokens(std::string_view text);

// Trimmed, surrounding double quotes removed, "\" turned into "/", ASCII
// letters lower-cased, split at "/" without empty and "." parts. None for a
// text shorter than 3 bytes, one holding a ".." part, or one without parts.
std::optional<std::vector<std::string>> path_components_for_compare(std::string_view path);

// True when some path token of the message is, component by component, a
// prefix of the candidate (the candidate equals it or lies below it).
bool path_covered_by_user_paths(std::string_view user_message, std::string_view candidate);

}  // namespace hadrel::extensions
