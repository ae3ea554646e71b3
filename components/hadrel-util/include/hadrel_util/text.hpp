// Text helpers shared by every component: UTF-8 checks and Unicode white space.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::util {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

// The code point at `pos` of UTF-8 text, advancing `pos` past it; a malformed
// or cut-off sequence yields its first byte alone.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;

// The code points of `text`; invalid UTF-8 is first replaced by U+FFFD.
std::u32string code_points(std::string_view text);

// True for the code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp) noexcept;

// A temporary std::string would die before the view into it is read.
template <class T>
concept TemporaryString = std::same_as<T, std::string>;

// Removes leading and trailing Unicode White_Space from valid UTF-8 text.
std::string_view trim_unicode(std::string_view text) noexcept;
template <TemporaryString T>
std::string_view trim_unicode(T&& text) = delete;

// True when the text is empty or white space only.
inline bool is_blank(std::string_view text) noexcept { return trim_unicode(text).empty(); }

// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii(std::string_view text) noexcept;
template <TemporaryString T>
std::string_view trim_ascii(T&& text) = delete;

// ASCII lower-casing; other bytes are kept.
std::string ascii_lower(std::string_view text);

// Unsigned decimal digits with an optional single leading "+"; none for
// anything else (empty, a sign alone, other characters) or on overflow.
std::optional<std::uint64_t> parse_plus_decimal_u64(std::string_view text) noexcept;

// Reads an environment variable; none when unset.
std::optional<std::string> env_var(const char* name);

// The text in double quotes with quotes, backslashes and control characters
// escaped (`\n`, `\u{1b}`), everything else as it is: the debug form of a text.
std::string debug_quoted(std::string_view text);

}  // namespace hadrel::util
