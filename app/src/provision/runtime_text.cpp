#include <hadrel_lib/provision/runtime_text.hpp>

#include <vector>

#include <hadrel_util/text.hpp>

namespace hadrel::app::provision {

namespace runtime_text_detail {

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_name_edge_char(char c) noexcept { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-'; }

}  // namespace runtime_text_detail

std::string_view trim_to_name_edges(std::string_view word) {
  using runtime_text_detail::is_name_edge_char;
  while (!word.empty() && !is_name_edge_char(word.front())) word.remove_prefix(1);
  while (!word.empty() && !is_name_edge_char(word.back())) word.remove_suffix(1);
  return word;
}

bool plausible_tool_name(std::string_view text) {
  using namespace runtime_text_detail;
  std::string_view name = util::trim_unicode(text);
  if (name.empty() || name.size() > 32 || !is_ascii_letter(name.front())) return false;
  if (name.size() > 4 && name.ends_with(".exe")) name.remove_suffix(4);
  for (const char c : name) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '_') return false;
  }
  return true;
}

std::optional<std::string> name_before_phrase(std::string_view before) {
  using namespace runtime_text_detail;
  for (const char quote : {'\'', '`', '"'}) {
    const std::size_t close = before.rfind(quote);
    if (close == std::string_view::npos || close == 0) continue;
    const std::size_t open = before.rfind(quote, close - 1);
    if (open == std::string_view::npos) continue;
    const std::string_view inner = util::trim_unicode(before.substr(open + 1, close - open - 1));
    if (plausible_tool_name(inner)) return std::string(inner);
  }
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < before.size()) {
    while (i < before.size() && (before[i] == ' ' || before[i] == '\t' || before[i] == '\n' || before[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < before.size() && !(before[i] == ' ' || before[i] == '\t' || before[i] == '\n' || before[i] == '\r')) ++i;
    if (i > start) words.push_back(before.substr(start, i - start));
  }
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    const std::string_view word = trim_to_name_edges(*it);
    if (plausible_tool_name(word)) return std::string(word);
  }
  return std::nullopt;
}

}  // namespace hadrel::app::provision
