// The test whether a free-text answer only says that there is nothing to
// report ("无", "none", "n/a", "-", ...). Pure; thread-safe.
#pragma once

#include <string_view>

namespace hadrel::tools_core {

// Trimmed and ASCII-lower-cased: empty, one of the fixed "none" answers
// (also with a full stop), "no risk" or "no residual", or beginning with
// "see system"; or, before lower-casing, over 20 bytes beginning with "见下方系统".
bool says_none(std::string_view text);

}  // namespace hadrel::tools_core
