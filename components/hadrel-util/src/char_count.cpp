#include <hadrel_util/char_count.hpp>

#include <algorithm>

#include <hadrel_util/utf8_scan.hpp>

namespace hadrel::util {

std::size_t char_count(std::string_view text) noexcept {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // An ASCII byte is one character: whole words of them are counted at once.
    const std::size_t end = ascii_words_end(text, pos);
    count += end - pos;
    pos = end;
    if (pos >= text.size()) break;
    step_code_point(text, pos);
    ++count;
  }
  return count;
}

std::size_t char_offset(std::string_view text, std::size_t n) noexcept {
  std::size_t pos = 0;
  std::size_t i = 0;
  while (i < n && pos < text.size()) {
    if (n - i >= 8) {
      // Never past the n-th character: at most the words that n - i still covers.
      const std::size_t limit = pos + ((n - i) & ~std::size_t{7});
      const std::size_t end = ascii_words_end(text.substr(0, std::min(limit, text.size())), pos);
      i += end - pos;
      pos = end;
      if (i >= n || pos >= text.size()) break;
    }
    step_code_point(text, pos);
    ++i;
  }
  return pos;
}

std::string cut_chars(std::string_view text, std::size_t n) {
  const std::size_t end = char_offset(text, n);
  if (end >= text.size()) return std::string(text);
  return std::string(text.substr(0, end)) + "…";
}

}  // namespace hadrel::util
