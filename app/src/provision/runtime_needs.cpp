#include <hadrel_lib/provision/runtime_needs.hpp>

#include <algorithm>

#include <hadrel_lib/tools/shell/shell_executors.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::provision {

namespace runtime_needs_detail {

bool is_blank_char(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view first_blank_word(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && is_blank_char(text[start])) ++start;
  std::size_t end = start;
  while (end < text.size() && !is_blank_char(text[end])) ++end;
  return text.substr(start, end - start);
}

std::string_view strip_quotes(std::string_view word) {
  while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
  return word;
}

// The file name's stem: the text before its last ".", a leading dot and ".." kept.
std::string_view file_stem(std::string_view name) {
  if (name == "..") return name;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string_view last_component(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

std::string program_word(std::string_view piece) {
  if (auto words = simple_command_words(piece); words && !words->empty()) return words->front();
  return std::string(strip_quotes(first_blank_word(piece)));
}

template <class Test>
bool whole_or_segments(std::string_view text, Test test) {
  if (test(text)) return true;
  if (auto pieces = and_chain_segments(text)) {
    return std::any_of(pieces->begin(), pieces->end(), [&](const std::string& piece) { return test(piece); });
  }
  return false;
}

}  // namespace runtime_needs_detail

bool first_word_is_path(std::string_view text) {
  using namespace runtime_needs_detail;
  while (!text.empty() && is_blank_char(text.front())) text.remove_prefix(1);
  std::string_view word;
  if (!text.empty() && (text.front() == '"' || text.front() == '\'')) {
    const std::size_t close = text.find(text.front(), 1);
    word = close == std::string_view::npos ? text.substr(1) : text.substr(1, close - 1);
  } else {
    word = first_blank_word(text);
  }
  return word.find_first_of("/\\:") != std::string_view::npos;
}

std::optional<std::vector<std::string>> simple_command_words(std::string_view piece) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < piece.size() && (piece[i + 1] == '"' || piece[i + 1] == '\\')) {
        word += piece[++i];
      } else {
        word += c;
      }
      continue;
    }
    if (runtime_needs_detail::is_blank_char(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    if (c == '|' || c == '&' || c == ';' || c == '<' || c == '>' || c == '`' || c == '(' || c == ')' ||
        (c == '$' && i + 1 < piece.size() && piece[i + 1] == '(')) {
      return std::nullopt;
    }
    in_word = true;
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '\\' && i + 1 < piece.size()) {
      word += piece[++i];
    } else {
      word += c;
    }
  }
  if (quote != 0) return std::nullopt;
  if (in_word) words.push_back(std::move(word));
  if (words.empty()) return std::nullopt;
  return words;
}

std::optional<std::vector<std::string>> and_chain_segments(std::string_view text) {
  auto links = shell_tool::split_and_chain(text);
  if (!links) return std::nullopt;
  return shell_tool::trimmed_text_list(*links);
}

std::string program_stem(std::string_view piece) {
  using namespace runtime_needs_detail;
  const std::string word = program_word(piece);
  return util::ascii_lower(file_stem(last_component(word)));
}

bool is_python_program_name(std::string_view lowered) {
  if (lowered == "py" || lowered == "python" || lowered == "python3") return true;
  if (!lowered.starts_with("python3.") || lowered.size() == 8) return false;
  return std::all_of(lowered.begin() + 8, lowered.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool segment_runs_python(std::string_view piece) { return is_python_program_name(program_stem(piece)); }

bool command_needs_python(std::string_view text) {
  for (const std::string_view form : {"$env:HADREL_PYTHON_BIN", "$env:PYTHON_BIN", "%HADREL_PYTHON_BIN%", "%PYTHON_BIN%"}) {
    if (text.find(form) != std::string_view::npos) return true;
  }
  auto runs = [](std::string_view piece) { return !first_word_is_path(piece) && segment_runs_python(piece); };
  if (auto pieces = and_chain_segments(text)) {
    return std::any_of(pieces->begin(), pieces->end(), [&](const std::string& piece) { return runs(piece); });
  }
  return runs(text);
}

bool is_uv_python_command(std::string_view piece) {
  if (first_word_is_path(piece)) return false;
  const std::string stem = program_stem(piece);
  if (stem == "uvx") return true;
  if (stem != "uv") return false;
  auto words = simple_command_words(piece);
  if (!words || words->size() < 2) return false;
  const std::string& first = (*words)[1];
  return first == "venv" || first == "sync" || first == "run" || first == "pip";
}

bool command_uses_program(std::string_view first, std::string_view second,
                          std::initializer_list<std::string_view> words) {
  auto named = [&words](std::string_view piece) {
    if (first_word_is_path(piece)) return false;
    const std::string stem = program_stem(piece);
    return std::find(words.begin(), words.end(), stem) != words.end();
  };
  return runtime_needs_detail::whole_or_segments(first, named) || runtime_needs_detail::whole_or_segments(second, named);
}

bool segment_mentions_browser_runtime(std::string_view piece) {
  using namespace runtime_needs_detail;
  const std::string stem = program_stem(piece);
  if (stem == "playwright") return true;
  if (!is_python_program_name(util::ascii_lower(last_component(program_word(piece))))) return false;
  auto words = simple_command_words(piece);
  if (!words) return false;
  bool after_m = false;
  bool module_seen = false;
  for (std::size_t i = 1; i < words->size(); ++i) {
    const std::string arg(strip_quotes((*words)[i]));
    if (after_m && !module_seen) {
      module_seen = true;
      if (arg == "playwright" || arg.starts_with("playwright.")) return true;
    }
    if (arg == "-m") after_m = true;
    const std::string name = util::ascii_lower(last_component(arg));
    if (name == "browser.py" || name == "mermaid_render.py") return true;
  }
  return false;
}

bool command_mentions_browser_runtime(std::string_view text) {
  return runtime_needs_detail::whole_or_segments(text, segment_mentions_browser_runtime);
}

}  // namespace hadrel::app::provision
