#include <hadrel_agent_core/tools_policy/tool_call_markup.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

#include <hadrel_util/text.hpp>

// Unicode white space and Unicode word characters as character-class bodies
// (RE2's \s and \b are ASCII only).
#define TOLVANE_MARKUP_WS "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
#define TOLVANE_MARKUP_WORD "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}"

namespace hadrel::agent_core {

namespace tool_call_markup_detail {

const RE2& compiled(const char* label, const char* pattern) {
  auto* re = new RE2(pattern);
  if (!re->ok()) {
    std::fprintf(stderr, "%s\n", label);
    std::abort();
  }
  return *re;
}

const RE2& dsml_tag() {
  static const RE2& re = compiled(
      "dsml tag", "(?i)<[" TOLVANE_MARKUP_WS "]*/?[" TOLVANE_MARKUP_WS "]*[|｜]{1,2}[" TOLVANE_MARKUP_WS
                  "]*DSML[" TOLVANE_MARKUP_WS "]*[|｜]{1,2}[^>]*>");
  return re;
}

// "<tool_call" then a word boundary, the rest of the tag, and the shortest
// body up to the closing tag.
const RE2& tool_call_block() {
  static const RE2& re = compiled("tool_call block",
                                  "(?is)<tool_call(?:>|[^>" TOLVANE_MARKUP_WORD "][^>]*>).*?</tool_call>");
  return re;
}

bool is_escaped_invoke_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool has_escaped_invoke(std::string_view text) {
  std::size_t search = 0;
  while (true) {
    const std::size_t open = text.find("]<]", search);
    if (open == std::string_view::npos) return false;
    search = open + 1;
    const std::size_t name_start = open + 3;
    const std::size_t close = text.find("[>[", name_start);
    if (close == std::string_view::npos) continue;
    const std::size_t name_length = close - name_start;
    if (name_length < 1 || name_length > 24) continue;
    bool name_ok = true;
    for (char c : text.substr(name_start, name_length)) name_ok = name_ok && is_escaped_invoke_name_byte(c);
    if (name_ok && text.substr(close + 3).find("<invoke") != std::string_view::npos) return true;
  }
}

}  // namespace tool_call_markup_detail

const RE2& numbered_tool_line_pattern() {
  static const RE2& re = tool_call_markup_detail::compiled(
      "numbered tool line", "(?m)^[" TOLVANE_MARKUP_WS "]*\\p{Nd}+[.、)][" TOLVANE_MARKUP_WS
                            "]+[a-z][a-z0-9]*_[a-z0-9_]+[" TOLVANE_MARKUP_WS "]*:");
  return re;
}

std::size_t count_numbered_tool_lines(std::string_view text) {
  // Matching from an offset inside the whole text keeps "^" bound to real line starts.
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos <= text.size() &&
         numbered_tool_line_pattern().Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    ++count;
    pos = static_cast<std::size_t>(match.data() - text.data()) + std::max<std::size_t>(match.size(), 1);
  }
  return count;
}

bool contains_tool_call_markup(std::string_view text) {
  namespace d = tool_call_markup_detail;
  const std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty()) return false;
  const re2::StringPiece piece(trimmed.data(), trimmed.size());
  if (RE2::PartialMatch(piece, d::dsml_tag())) return true;
  if (RE2::PartialMatch(piece, d::tool_call_block())) return true;
  if (trimmed.starts_with("<tool_call")) return true;
  return d::has_escaped_invoke(trimmed);
}

}  // namespace hadrel::agent_core
