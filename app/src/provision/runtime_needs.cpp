#include <hadrel_lib/provision/runtime_needs.hpp>

#include <algorithm>

#include <hadrel_agent_core/shell/python_isolation.hpp>
#include <hadrel_agent_core/shell/simple_command.hpp>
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
  if (auto words = agent_core::simple_command_words(piece)) return words->front();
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

bool segment_runs_python(std::string_view piece) { return agent_core::is_python_program_name(program_stem(piece)); }

bool command_needs_python(std::string_view text) {
  for (const std::string_view form : {"$env:HADREL_PYTHON_BIN", "$env:PYTHON_BIN", "%HADREL_PYTHON_BIN%", "%PYTHON_BIN%"}) {
    if (text.find(form) != std::string_view::npos) return true;
  }
  auto runs = [](std::string_view piece) { return !agent_core::first_word_is_path(piece) && segment_runs_python(piece); };
  if (auto pieces = and_chain_segments(text)) {
    return std::any_of(pieces->begin(), pieces->end(), [&](const std::string& piece) { return runs(piece); });
  }
  return runs(text);
}

bool is_uv_python_command(std::string_view piece) {
  if (agent_core::first_word_is_path(piece)) return false;
  const std::string stem = program_stem(piece);
  if (stem == "uvx") return true;
  if (stem != "uv") return false;
  auto words = agent_core::simple_command_words(piece);
  if (!words || words->size() < 2) return false;
  const std::string& first = (*words)[1];
  return first == "venv" || first == "sync" || first == "run" || first == "pip";
}

bool command_uses_program(std::string_view first, std::string_view second,
                          std::initializer_list<std::string_view> words) {
  auto named = [&words](std::string_view piece) {
    if (agent_core::first_word_is_path(piece)) return false;
    const std::string stem = program_stem(piece);
    return std::find(words.begin(), words.end(), stem) != words.end();
  };
  return runtime_needs_detail::whole_or_segments(first, named) || runtime_needs_detail::whole_or_segments(second, named);
}

bool segment_mentions_browser_runtime(std::string_view piece) {
  using namespace runtime_needs_detail;
  const std::string stem = program_stem(piece);
  if (stem == "playwright") return true;
  if (!agent_core::is_python_program_name(util::ascii_lower(last_component(program_word(piece))))) return false;
  auto words = agent_core::simple_command_words(piece);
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
