// Stepping through UTF-8 text, inline for the loops that count characters and
// tokens: whole words of ASCII at once, and one code point the way
// next_code_point reads it (a malformed or cut-off lead byte is one character).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace hadrel::util {

// The position after the whole eight-byte words of ASCII that start at `pos`
// (`pos` itself when the next eight bytes are not all ASCII or not all there).
inline std::size_t ascii_words_end(std::string_view text, std::size_t pos) noexcept {
  while (pos + 8 <= text.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + pos, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
    pos += 8;
  }
  return pos;
}

// The code point at `pos` (which is within the text); `pos` moves past it.
inline char32_t step_code_point(std::string_view text, std::size_t& pos) noexcept {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
  if (pos + length > text.size()) length = 1;
  char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  pos += length;
  return cp;
}

}  // namespace hadrel::util
