// JSON text written piece by piece in the compact form nlohmann's dump()
// gives, for writers that skip building a tree only to print it.
#pragma once

#include <string>
#include <string_view>

namespace hadrel::util {

// Appends `text` as a JSON string: quote, backslash and control characters
// escaped, everything else as it is. False, leaving `out` as it was, when the
// text is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view text);

}  // namespace hadrel::util
