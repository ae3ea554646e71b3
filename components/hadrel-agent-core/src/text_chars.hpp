// Character (Unicode scalar value) counts and cuts of UTF-8 text, for the
// limits that are counted in characters. A malformed byte counts as one
// character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_util/char_count.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_core::text_chars {

using util::char_count;
// Byte offset after the first `n` characters (the whole text when shorter).
using util::char_offset;

inline std::string_view char_prefix(std::string_view text, std::size_t n) {
  return text.substr(0, char_offset(text, n));
}

inline std::string_view char_suffix(std::string_view text, std::size_t n) {
  const std::size_t total = char_count(text);
  return text.substr(char_offset(text, total > n ? total - n : 0));
}

// The text after its leading Unicode white space.
inline std::string_view trim_leading_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!util::is_unicode_white_space(util::next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

// Words split at Unicode white space, without quote handling.
inline std::vector<std::string> white_space_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    if (util::is_unicode_white_space(util::next_code_point(text, pos))) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(at, pos - at));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Lower-casing by the Unicode simple mappings of the C library's UTF-8 tables
// (ASCII only when that locale is missing).
std::string unicode_lower(std::string_view text);

}  // namespace hadrel::agent_core::text_chars
