#include <hadrel_agent_core/shell/command_paths.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <hadrel_agent_core/sandbox/tool_path_access.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

namespace command_paths_detail {

struct Word {
  std::string text;
  bool redirect_target = false;
};

// POSIX-like words per simple command: quotes and backslashes as a shell reads
// them; ; & | ( ) end a command; < and > make the next word a redirection target.
std::vector<std::vector<Word>> split_commands(std::string_view command) {
  std::vector<std::vector<Word>> commands(1);
  std::string word;
  bool have_word = false;
  bool next_is_target = false;
  auto end_word = [&] {
    if (have_word) {
      commands.back().push_back(Word{std::move(word), next_is_target});
      next_is_target = false;
    }
    word.clear();
    have_word = false;
  };
  char quote = 0;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0; else word += c;
      continue;
    }
    if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < command.size() && std::string_view("\"\\$`").find(command[i + 1]) != std::string_view::npos) {
        word += command[++i];
      } else {
        word += c;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      have_word = true;
    } else if (c == '\\' && i + 1 < command.size()) {
      word += command[++i];
      have_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      end_word();
    } else if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')') {
      end_word();
      next_is_target = false;
      if (!commands.back().empty()) commands.emplace_back();
    } else if (c == '<' || c == '>') {
      // "2>file": a descriptor number before the operator is not a word.
      if (have_word && std::all_of(word.begin(), word.end(), [](char d) { return d >= '0' && d <= '9'; })) {
        word.clear();
        have_word = false;
      }
      end_word();
      next_is_target = true;
      if (i + 1 < command.size() && command[i + 1] == '&') ++i;  // ">&2"
    } else {
      word += c;
      have_word = true;
    }
  }
  end_word();
  return commands;
}

bool is_assignment(std::string_view word) {
  const std::size_t eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool exists_in(std::string_view cwd, std::string_view name) {
  std::error_code ec;
  const std::filesystem::path base = cwd.empty() ? std::filesystem::path(".") : std::filesystem::path(cwd);
  return std::filesystem::exists(base / std::filesystem::path(name), ec) && !ec;
}

bool looks_like_path(std::string_view word, std::string_view cwd) {
  if (word.empty() || word.find("://") != std::string_view::npos) return false;
  if (word.find_first_of("/\\") != std::string_view::npos) return true;
  if (word.front() == '~' || word.front() == '.') return true;
  return exists_in(cwd, word);
}

}  // namespace command_paths_detail

std::vector<std::string> extract_command_paths(std::string_view command, std::string_view cwd) {
  using namespace command_paths_detail;
  std::vector<std::string> out;
  auto add = [&](std::string_view word) {
    if (word.empty() || word == "/dev/null") return;
    std::string path = normalize_path_lexically(resolve_workspace_path(word, cwd));
    if (path.empty()) path.push_back('.');
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  };
  for (const std::vector<Word>& words : split_commands(command)) {
    bool program_seen = false;
    for (const Word& word : words) {
      if (word.redirect_target) {
        add(word.text);
        continue;
      }
      if (!program_seen) {
        if (is_assignment(word.text)) continue;
        program_seen = true;
        continue;
      }
      std::string_view candidate = word.text;
      if (candidate.starts_with('-')) {
        const std::size_t eq = candidate.find('=');
        if (eq == std::string_view::npos) continue;
        candidate = candidate.substr(eq + 1);
      }
      if (looks_like_path(candidate, cwd)) add(candidate);
    }
  }
  return out;
}

}  // namespace hadrel::agent_core
