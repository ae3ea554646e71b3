// Reading one shell word at the start of a text: quotes removed, inside double
// quotes a backslash escapes only a double quote or a backslash, outside quotes
// a backslash is ordinary. Internal to the shell policy.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_util/text.hpp>

namespace hadrel::agent_core::shell_word_reader {

struct ReadWord {
  std::string word;
  std::size_t consumed = 0;
};

// `ends_word(code point)` tells which unquoted characters end the word (they
// are not consumed). None in an open quote or when nothing was consumed.
template <class EndsWord>
std::optional<ReadWord> read_shell_word(std::string_view text, EndsWord ends_word) {
  ReadWord result;
  char quote = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = util::next_code_point(text, pos);
    if (quote == '\'') {
      if (cp == '\'') {
        quote = 0;
      } else {
        result.word.append(text.substr(at, pos - at));
      }
    } else if (quote == '"') {
      if (cp == '"') {
        quote = 0;
      } else if (cp == '\\' && pos < text.size() && (text[pos] == '"' || text[pos] == '\\')) {
        result.word.push_back(text[pos++]);
      } else {
        result.word.append(text.substr(at, pos - at));
      }
    } else if (ends_word(cp)) {
      pos = at;
      break;
    } else if (cp == '\'' || cp == '"') {
      quote = static_cast<char>(cp);
    } else {
      result.word.append(text.substr(at, pos - at));
    }
  }
  if (quote != 0 || pos == 0) return std::nullopt;
  result.consumed = pos;
  return result;
}

}  // namespace hadrel::agent_core::shell_word_reader
