// Small checks of argument texts shared by several tools. Pure; thread-safe.
#pragma once

#include <string_view>

namespace hadrel::tools_core {

// "wiki" or "wiki/..." (ASCII case ignored, "\" read as "/", leading "./"
// removed); absolute and drive paths never are.
bool is_local_wiki_path(std::string_view text);

// True when a byte is not an ASCII letter or digit, "_" or "-".
bool has_non_identifier_char(std::string_view text);

// False for the empty text, "L1" and "L2" (trimmed, letter case ignored); true otherwise.
bool is_outside_main_levels(std::string_view text);

}  // namespace hadrel::tools_core
