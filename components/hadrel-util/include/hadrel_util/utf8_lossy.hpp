// Turning arbitrary bytes into valid UTF-8 for display and logging.
#pragma once

#include <string>
#include <string_view>

namespace hadrel::util {

// Copies `bytes`, replacing each maximal ill-formed subsequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace hadrel::util
