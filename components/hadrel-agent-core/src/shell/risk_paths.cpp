#include <hadrel_agent_core/shell/risk_paths.hpp>

#include <array>

#include <hadrel_agent_core/sandbox/user_path_grant.hpp>
#include <hadrel_util/text.hpp>

#include "quoted_split.hpp"

namespace hadrel::agent_core {

namespace risk_paths_detail {

constexpr std::array<std::string_view, 4> kExeSuffixes = {".exe", ".cmd", ".bat", ".com"};
constexpr std::array<std::string_view, 4> kHomeForms = {"~/", "~\\", "$home/", "$home\\"};
constexpr std::array<std::string_view, 3> kMoreHomeForms = {"${home}/", "${home}\\", "%userprofile%"};
constexpr std::array<std::string_view, 9> kRedirectOps = {"<<<", "<<-", "<<", "<>", "&>", ">>", ">|", "<", ">"};

bool is_space_at(std::string_view text, std::size_t pos, std::size_t& next) {
  next = pos;
  return util::is_unicode_white_space(util::next_code_point(text, next));
}

std::string_view skip_leading_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t next = 0;
    if (!is_space_at(text, 0, next)) break;
    text.remove_prefix(next);
  }
  return text;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Trailing Unicode white space removed.
std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// Segments at unquoted ";", "|", "&", line feed and carriage return; "&&" and
// "||" count once; "&" after ">" or "<", or before ">", is part of a redirection.
std::vector<std::string> write_segments(std::string_view command) {
  return quoted_split::split_outside_quotes(
      command, [](std::string_view text, std::size_t i, std::string_view current) -> std::size_t {
        const char c = text[i];
        const bool doubled = i + 1 < text.size() && text[i + 1] == c;
        if (c == '&') {
          const std::string_view before = trim_end(current);
          const bool redirect = (!before.empty() && (before.back() == '>' || before.back() == '<')) ||
                                (i + 1 < text.size() && text[i + 1] == '>');
          if (redirect) return 0;
          return doubled ? 2 : 1;
        }
        if (c == '|') return doubled ? 2 : 1;
        return c == ';' || c == '\n' || c == '\r' ? 1 : 0;
      });
}

// End of the word starting at `pos` (quotes respected, up to white space or an operator).
std::size_t word_end(std::string_view text, std::size_t pos) {
  bool in_single = false;
  bool in_double = false;
  while (pos < text.size()) {
    const char c = text[pos];
    if (!in_single && !in_double) {
      std::size_t next = pos;
      if (is_space_at(text, pos, next)) break;
      if (c == '<' || c == '>' || c == '|' || c == ';' || c == '&') break;
    }
    if (c == '\\' && !in_single && pos + 1 < text.size()) {
      pos += 2;
      continue;
    }
    if (c == '\'' && !in_double) in_single = !in_single;
    if (c == '"' && !in_single) in_double = !in_double;
    ++pos;
  }
  return pos;
}

// The segment without its redirections (operator, fd number, "&", target word).
std::string without_redirections(std::string_view segment) {
  std::string out;
  bool in_single = false;
  bool in_double = false;
  std::size_t i = 0;
  while (i < segment.size()) {
    const char c = segment[i];
    if (!in_single && !in_double) {
      std::string_view op;
      for (const std::string_view candidate : kRedirectOps) {
        if (segment.substr(i).starts_with(candidate)) {
          op = candidate;
          break;
        }
      }
      if (!op.empty()) {
        // A file-descriptor number written right before the operator belongs to it.
        std::size_t digits = out.size();
        while (digits > 0 && out[digits - 1] >= '0' && out[digits - 1] <= '9') --digits;
        if (digits < out.size() && (digits == 0 || out[digits - 1] == ' ' || out[digits - 1] == '\t')) {
          out.resize(digits);
        }
        i += op.size();
        if (i < segment.size() && segment[i] == '&') ++i;
        while (i < segment.size()) {
          std::size_t next = i;
          if (!is_space_at(segment, i, next)) break;
          i = next;
        }
        i = word_end(segment, i);
        out += ' ';
        continue;
      }
    }
    if (c == '\\' && !in_single) {
      out += c;
      if (i + 1 < segment.size()) out += segment[i + 1];
      i += 2;
      continue;
    }
    if (c == '\'' && !in_double) in_single = !in_single;
    if (c == '"' && !in_single) in_double = !in_double;
    out += c;
    ++i;
  }
  return out;
}

bool is_option_word(std::string_view word) {
  return word.starts_with('-') || (word.size() <= 3 && word.starts_with('/'));
}

std::vector<std::string> operands_of(const std::vector<std::string>& words) {
  std::vector<std::string> operands;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (!is_option_word(words[i])) operands.push_back(words[i]);
  }
  return operands;
}

// The targets of unquoted ">" in the segment as written.
void redirection_targets(std::string_view segment, std::vector<std::string>& targets) {
  bool in_single = false;
  bool in_double = false;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    if (c == '\\' && !in_single) {
      ++i;
      continue;
    }
    if (c == '\'' && !in_double) in_single = !in_single;
    if (c == '"' && !in_single) in_double = !in_double;
    if (c != '>' || in_single || in_double) continue;
    std::size_t j = i + 1;
    if (j < segment.size() && segment[j] == '>') ++j;
    i = j - 1;
    const std::string_view rest = skip_leading_space(segment.substr(j));
    if (rest.starts_with('&')) continue;
    if (auto word = take_shell_word(rest); word && !word->first.empty()) targets.push_back(std::move(word->first));
  }
}

void inline_script_targets(std::string_view segment, std::vector<std::string>& targets) {
  const std::vector<std::string> words = split_shell_words(segment);
  std::optional<std::string> script;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--eval" || w == "-c" || w == "-e") {
      if (i + 1 < words.size() && !words[i + 1].empty()) script = words[i + 1];
      break;
    }
    if (w.starts_with("--eval=") && w.size() > 7) {
      script = w.substr(7);
      break;
    }
  }
  if (!script) return;
  for (QuotedLiteral& literal : quoted_literals(*script)) {
    if (looks_like_path(literal.text)) targets.push_back(std::move(literal.text));
  }
}

std::string unescape_literal(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      out += body[i];
      continue;
    }
    if (i + 1 >= body.size()) break;  // a lone backslash at the end is dropped
    const char next = body[i + 1];
    if (next == '"' || next == '\'' || next == '\\') {
      out += next;
    } else {
      out += '\\';
      out += next;
    }
    ++i;
  }
  return out;
}

}  // namespace risk_paths_detail

std::optional<std::pair<std::string, std::string>> take_shell_word(std::string_view text) {
  const std::string_view rest = risk_paths_detail::skip_leading_space(text);
  if (rest.empty()) return std::nullopt;
  if (rest.front() == '"' || rest.front() == '\'') {
    const std::size_t close = rest.find(rest.front(), 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(rest.substr(1, close - 1)), std::string(rest.substr(close + 1))};
  }
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t next = pos;
    if (risk_paths_detail::is_space_at(rest, pos, next) || rest[pos] == '&' || rest[pos] == '|') break;
    pos = next;
  }
  return std::pair{std::string(rest.substr(0, pos)), std::string(rest.substr(pos))};
}

std::string strip_exe_suffix(std::string_view name) {
  if (name.size() > 4) {
    for (const std::string_view suffix : risk_paths_detail::kExeSuffixes) {
      if (name.ends_with(suffix)) return std::string(name.substr(0, name.size() - suffix.size()));
    }
  }
  return std::string(name);
}

std::string command_program_name(std::string_view segment) {
  std::string_view text = risk_paths_detail::skip_leading_space(segment);
  std::string_view name;
  if (!text.empty() && (text.front() == '"' || text.front() == '\'') &&
      text.find(text.front(), 1) != std::string_view::npos) {
    name = text.substr(1, text.find(text.front(), 1) - 1);
  } else {
    if (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t next = pos;
      if (risk_paths_detail::is_space_at(text, pos, next)) break;
      pos = next;
    }
    name = text.substr(0, pos);
  }
  const std::size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name = name.substr(sep + 1);
  return strip_exe_suffix(name);
}

bool has_parent_traversal(std::string_view text) {
  std::string t(text);
  for (char& c : t) {
    if (c == '\\') c = '/';
  }
  if (t.find("../") != std::string::npos) return true;
  std::string token;
  auto check = [&token] {
    const bool hit = token == ".." || (token.size() > 2 && (token.starts_with("../") || token.ends_with("/..")));
    token.clear();
    return hit;
  };
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::size_t at = pos;
    const char32_t cp = util::next_code_point(t, pos);
    const bool breaker = util::is_unicode_white_space(cp) || cp == '"' || cp == '\'' || cp == '&' || cp == '(' ||
                         cp == ')' || cp == ',' || cp == ';' || cp == '=' || cp == '|';
    if (breaker) {
      if (check()) return true;
    } else {
      token.append(t, at, pos - at);
    }
  }
  return check();
}

bool looks_like_path(std::string_view token) {
  using namespace risk_paths_detail;
  const std::string_view t = util::trim_unicode(token);
  if (t.empty() || t.size() > 512 || t.find('\n') != std::string_view::npos || t.find("://") != std::string_view::npos) {
    return false;
  }
  if (is_absolute_path_text(t)) return true;
  if (t.size() > 2 && is_ascii_letter(t[0]) && t[1] == ':') return true;
  const std::string lower = util::ascii_lower(t);
  for (const std::string_view form : kHomeForms) {
    if (lower.starts_with(form)) return true;
  }
  for (const std::string_view form : kMoreHomeForms) {
    if (lower.starts_with(form)) return true;
  }
  return has_parent_traversal(t);
}

std::vector<QuotedLiteral> quoted_literals(std::string_view script) {
  std::vector<QuotedLiteral> literals;
  std::size_t i = 0;
  while (i < script.size()) {
    const char q = script[i];
    if (q != '\'' && q != '"') {
      ++i;
      continue;
    }
    if (script.substr(i, 3) == std::string(3, q)) {
      const std::size_t start = i + 3;
      std::size_t j = start;
      std::optional<std::size_t> close;
      while (j < script.size()) {
        if (script[j] == '\\') {
          j += 2;
          continue;
        }
        if (script.substr(j, 3) == std::string(3, q)) {
          close = j;
          break;
        }
        ++j;
      }
      if (!close) return literals;
      literals.push_back({risk_paths_detail::unescape_literal(script.substr(start, *close - start)), start, *close});
      i = *close + 3;
      continue;
    }
    const std::size_t start = i + 1;
    std::size_t j = start;
    while (j < script.size() && script[j] != q) j += script[j] == '\\' ? 2 : 1;
    const std::size_t end = std::min(j, script.size());
    if (end > start) literals.push_back({risk_paths_detail::unescape_literal(script.substr(start, end - start)), start, end});
    i = end + 1;
  }
  return literals;
}

std::vector<std::string> command_write_targets(std::string_view command) {
  using namespace risk_paths_detail;
  std::vector<std::string> targets;
  for (const std::string& segment : write_segments(command)) {
    const std::string cleaned = without_redirections(segment);
    const std::string program = command_program_name(util::ascii_lower(cleaned));
    if (program == "tee") {
      for (std::string& operand : operands_of(split_shell_words(cleaned))) targets.push_back(std::move(operand));
    } else if (program == "cp" || program == "mv" || program == "copy" || program == "move" || program == "xcopy") {
      auto operands = operands_of(split_shell_words(cleaned));
      if (operands.size() >= 2) targets.push_back(std::move(operands.back()));
    }
    redirection_targets(segment, targets);
    inline_script_targets(segment, targets);
  }
  return targets;
}

std::vector<std::string> resolved_write_targets(std::string_view command, std::string_view base_dir) {
  std::vector<std::string> resolved;
  for (const std::string& target : command_write_targets(util::trim_unicode(command))) {
    resolved.push_back(resolve_command_path(base_dir, target));
  }
  return resolved;
}

std::optional<std::string> operand_after_options(const std::vector<std::string>& words, std::size_t skip) {
  for (std::size_t i = skip; i < words.size(); ++i) {
    if (words[i].empty() || !risk_paths_detail::is_option_word(words[i])) return words[i];
  }
  return std::nullopt;
}

std::optional<std::string> npm_package_argument(const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    if (word != "-g" && word != "-D" && word != "--save" && word != "--global" && word != "--save-dev") return word;
  }
  return std::nullopt;
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  std::size_t p = 0;
  std::size_t n = 0;
  std::optional<std::size_t> star;
  std::size_t star_name = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_name = n;
    } else if (star) {
      p = *star + 1;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool looks_like_option(std::string_view text) {
  const std::string_view t = util::trim_unicode(text);
  return !t.empty() && (t.front() == '-' || t.front() == '/');
}

}  // namespace hadrel::agent_core
