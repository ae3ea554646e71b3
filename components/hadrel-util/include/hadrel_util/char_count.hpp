// Character (Unicode scalar value) counts and cuts of UTF-8 text, for the
// limits that are counted in characters. A malformed byte counts as one
// character. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hadrel::util {

std::size_t char_count(std::string_view text) noexcept;

// The byte offset after the first `n` characters (the whole text when shorter).
std::size_t char_offset(std::string_view text, std::size_t n) noexcept;

// The first `n` characters followed by "…" when the text is longer; else the whole text.
std::string cut_chars(std::string_view text, std::size_t n);

}  // namespace hadrel::util
