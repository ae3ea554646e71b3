#include <hadrel_agent_core/shell/simple_command.hpp>

#include <hadrel_agent_core/shell/risk_paths.hpp>

#include <iterator>

#include "shell_word_reader.hpp"

#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

namespace simple_command_detail {

std::string last_path_component(const std::string& word) {
  std::string_view trimmed = word;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (last.empty() || last == "..") return word;
  return std::string(last);
}

// Words at white space; a quote runs to the next quote of its kind without
// escapes; quotes removed, empty words dropped. An open quote's text is kept
// as the last word and `closed` cleared.
std::vector<std::string> split_at_white_space(std::string_view text, bool& closed) {
  std::vector<std::string> words;
  std::string current;
  char quote = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = util::next_code_point(text, pos);
    if (quote != 0) {
      if (cp == static_cast<char32_t>(quote)) {
        quote = 0;
      } else {
        current.append(text.substr(at, pos - at));
      }
    } else if (util::is_unicode_white_space(cp)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else if (cp == '\'' || cp == '"') {
      quote = static_cast<char>(cp);
    } else {
      current.append(text.substr(at, pos - at));
    }
  }
  closed = quote == 0;
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace simple_command_detail

bool has_unquoted_shell_operator(std::string_view command) {
  bool in_single = false;
  bool in_double = false;
  bool escaped = false;
  for (const char c : command) {
    if (escaped) {
      escaped = false;
      continue;
    }
    if (c == '\\' && !in_single) {
      escaped = true;
    } else if (c == '\'' && !in_double) {
      in_single = !in_single;
    } else if (c == '"' && !in_single) {
      in_double = !in_double;
    } else if (!in_single && !in_double && std::string_view(";&|<>\n\r").find(c) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::optional<std::vector<std::string>> simple_command_words(std::string_view command) {
  const std::string_view text = util::trim_unicode(command);
  if (text.empty() || has_unquoted_shell_operator(text)) return std::nullopt;
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (util::is_unicode_white_space(util::next_code_point(text, next))) {
      pos = next;
      continue;
    }
    auto word = shell_word_reader::read_shell_word(text.substr(pos), [](char32_t cp) { return util::is_unicode_white_space(cp); });
    if (!word) return std::nullopt;
    pos += word->consumed;
    if (!word->word.empty()) words.push_back(std::move(word->word));
  }
  if (words.empty()) return std::nullopt;
  return words;
}

std::optional<SimpleCommand> parse_simple_command(std::string_view command) {
  auto words = simple_command_words(command);
  if (!words) return std::nullopt;
  SimpleCommand parsed;
  parsed.program = simple_command_detail::last_path_component(words->front());
  parsed.args.assign(std::make_move_iterator(words->begin() + 1), std::make_move_iterator(words->end()));
  return parsed;
}

std::optional<std::vector<std::string>> split_words(std::string_view text) {
  bool closed = true;
  std::vector<std::string> words = simple_command_detail::split_at_white_space(text, closed);
  if (!closed) return std::nullopt;
  return words;
}

std::vector<std::string> split_shell_words(std::string_view text) {
  bool closed = true;
  return simple_command_detail::split_at_white_space(text, closed);
}

bool first_word_is_path(std::string_view text) {
  std::string_view rest = text;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t next = pos;
    if (!util::is_unicode_white_space(util::next_code_point(rest, next))) break;
    pos = next;
  }
  rest.remove_prefix(pos);
  std::string_view word;
  if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
    const std::size_t close = rest.find(rest.front(), 1);
    word = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    std::size_t end = 0;
    while (end < rest.size()) {
      std::size_t next = end;
      if (util::is_unicode_white_space(util::next_code_point(rest, next))) break;
      end = next;
    }
    word = rest.substr(0, end);
  }
  return word.find_first_of("/\\:") != std::string_view::npos;
}

}  // namespace hadrel::agent_core
