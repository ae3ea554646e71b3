#include <hadrel_util/char_count.hpp>

#include <hadrel_util/text.hpp>

namespace hadrel::util {

std::size_t char_count(std::string_view text) noexcept {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    next_code_point(text, pos);
    ++count;
  }
  return count;
}

std::size_t char_offset(std::string_view text, std::size_t n) noexcept {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) next_code_point(text, pos);
  return pos;
}

std::string cut_chars(std::string_view text, std::size_t n) {
  const std::size_t end = char_offset(text, n);
  if (end >= text.size()) return std::string(text);
  return std::string(text.substr(0, end)) + "…";
}

}  // namespace hadrel::util
