#include <hadrel_agent_core/shell/risk_normalize.hpp>

#include <array>
#include <filesystem>
#include <system_error>

#include <hadrel_agent_core/sandbox/user_path_grant.hpp>
#include <hadrel_agent_core/shell/risk_paths.hpp>
#include <hadrel_agent_core/shell/risk_predicates.hpp>
#include <hadrel_util/text.hpp>

#include "quoted_split.hpp"

namespace hadrel::agent_core {

namespace risk_normalize_detail {

std::string_view trim(std::string_view text) { return util::trim_unicode(text); }

std::string_view trim_end(std::string_view text) {
  const std::string_view t = util::trim_unicode(text);
  if (t.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(t.data() - text.data()) + t.size());
}

std::string lexical_key(std::string_view path) {
  std::string out = util::ascii_lower(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::filesystem::path> canonical_of(std::string_view path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) return std::nullopt;
  return canonical;
}

// Whole components: `path` is `root` or lies below it.
bool path_starts_with(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// A `cd` target that leaves the command where it would run anyway.
bool cd_target_accepted(std::string_view target, const ShellRiskContext& context) {
  const std::string unquoted = strip_path_quotes(target);
  if (unquoted.empty() || unquoted == "." || unquoted == "./") return true;
  if (context.sandbox_mode == 2) return false;
  if (!context.work_dir) return path_within_extra_roots(target, std::nullopt, context.extra_roots);
  const std::string& work = *context.work_dir;
  const std::string joined = absolutize_user_path(work, unquoted);
  if (auto work_canonical = canonical_of(work)) {
    const auto target_canonical = canonical_of(joined).value_or(std::filesystem::path(joined));
    if (target_canonical == *work_canonical) return true;
  } else if (lexical_key(joined) == lexical_key(work)) {
    return true;
  }
  return path_within_extra_roots(target, context.work_dir, context.extra_roots);
}

std::string phase_prefixes(std::string text, const ShellRiskContext& context) {
  while (true) {
    const std::string t(trim(text));
    const std::string lower = util::ascii_lower(t);
    std::string next = t;
    if (lower.starts_with("time ")) {
      next = std::string(trim(std::string_view(t).substr(5)));
    } else if (lower.starts_with("command ") || lower.starts_with("builtin ")) {
      next = std::string(trim(std::string_view(t).substr(8)));
    } else if (lower.size() > 2 && (lower.starts_with("cd ") || lower.starts_with("cd\t"))) {
      auto word = take_shell_word(trim(std::string_view(t).substr(2)));
      if (!word || !cd_target_accepted(word->first, context)) return t;
      const std::string_view after = trim(word->second);
      if (after.empty()) {
        next.clear();
      } else if (after.starts_with("&&")) {
        next = std::string(trim(after.substr(2)));
      } else {
        return t;
      }
    } else {
      return t;
    }
    if (next == text) return next;
    text = std::move(next);
  }
}

bool blank_byte(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string phase_redirections(std::string text) {
  while (true) {
    const std::string lower = util::ascii_lower(text);
    std::string next = text;
    const std::size_t at = lower.find("2>&1");
    bool changed = false;
    if (at != std::string::npos) {
      const std::size_t end = at + 4;
      const bool before_ok = at == 0 || blank_byte(lower[at - 1]);
      const bool after_ok = end == lower.size() || blank_byte(lower[end]) || lower[end] == '&' || lower[end] == '|';
      if (before_ok && after_ok) {
        next = std::string(trim_end(std::string_view(text).substr(0, at)));
        if (end < text.size()) next += " " + text.substr(end);
        changed = true;
      }
    }
    if (!changed) {
      const std::size_t bar = lower.find('|');
      if (bar == std::string::npos) return text;
      std::size_t stop = lower.find("&&", bar + 1);
      if (stop == std::string::npos) stop = lower.find("||", bar + 1);
      if (stop == std::string::npos) stop = lower.size();
      const std::string_view stage = trim(std::string_view(text).substr(bar + 1, stop - bar - 1));
      if (!is_harmless_output_filter(stage)) return text;
      next = std::string(trim_end(std::string_view(text).substr(0, bar)));
      const std::string_view remainder = std::string_view(text).substr(stop);
      if (!trim(remainder).empty()) next += " " + std::string(remainder);
    }
    if (next == text) return text;
    text = std::move(next);
  }
}

std::string phase_tail(std::string text) {
  while (true) {
    text = std::string(trim_end(text));
    const std::string lower = util::ascii_lower(text);
    if (lower.ends_with("2>&1")) {
      text = std::string(trim_end(std::string_view(text).substr(0, text.size() - 4)));
      continue;
    }
    const std::size_t bar = lower.rfind('|');
    if (bar != std::string::npos && is_harmless_output_filter(trim(std::string_view(text).substr(bar + 1)))) {
      text = std::string(trim_end(std::string_view(text).substr(0, bar)));
      continue;
    }
    return text;
  }
}

std::vector<std::string> split_at_bar(std::string_view text) {
  std::vector<std::string> stages;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('|', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = trim(text.substr(pos, end - pos));
    if (!piece.empty()) stages.emplace_back(piece);
    pos = end + 1;
  }
  return stages;
}

constexpr std::array<std::string_view, 17> kDangerousHeads = {
    "sh",   "nc",   "zsh",   "curl",  "wget",   "bash",   "dash",    "perl",   "ruby",
    "node", "ncat", "fetch", "socat", "python", "base64", "python3", "openssl"};

}  // namespace risk_normalize_detail

std::string fold_line_continuations(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\r')) ++j;
    if (j < text.size() && text[j] == '\n') {
      out += ' ';
      i = j;
    } else {
      out += '\\';
    }
  }
  return out;
}

std::string normalize_shell_command(std::string_view text, const ShellRiskContext& context) {
  using namespace risk_normalize_detail;
  std::string out = phase_prefixes(std::string(text), context);
  out = phase_redirections(std::move(out));
  out = phase_tail(std::move(out));
  return std::string(trim(out));
}

bool has_shell_operators(std::string_view text) {
  bool in_single = false;
  bool in_double = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && !in_single) {
      ++i;
      continue;
    }
    if (c == '\'' && !in_double) {
      in_single = !in_single;
      continue;
    }
    if (c == '"' && !in_single) {
      in_double = !in_double;
      continue;
    }
    if (in_single || in_double) continue;
    if (c == '$') {
      if (i + 1 < text.size() && (text[i + 1] == '(' || text[i + 1] == '{')) return true;
      continue;
    }
    if (c == '\n' || c == '\r' || c == '&' || c == ';' || c == '<' || c == '>' || c == '`' || c == '|') return true;
  }
  const std::string skeleton = unquoted_skeleton(text);
  return skeleton.find(" -and ") != std::string::npos || skeleton.find(" -or ") != std::string::npos;
}

std::string unquoted_skeleton(std::string_view text) {
  std::string out;
  bool in_single = false;
  bool in_double = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' && !in_double) {
      in_single = !in_single;
      continue;
    }
    if (c == '"' && !in_single) {
      in_double = !in_double;
      continue;
    }
    if (c == '\\') {
      if (!in_single) ++i;
      continue;
    }
    if (in_single || in_double) continue;
    out += c;
  }
  return out;
}

std::vector<std::string> split_and_or(std::string_view text) {
  return quoted_split::split_outside_quotes(text, [](std::string_view t, std::size_t i, std::string_view) -> std::size_t {
    return (t[i] == '&' || t[i] == '|') && i + 1 < t.size() && t[i + 1] == t[i] ? 2 : 0;
  });
}

std::vector<std::string> split_statements(std::string_view text) {
  using namespace risk_normalize_detail;
  const std::string skeleton = unquoted_skeleton(text);
  std::vector<std::string> stages;
  std::size_t pos = 0;
  while (pos <= skeleton.size()) {
    std::size_t end = skeleton.find_first_of(";\n\r", pos);
    if (end == std::string::npos) end = skeleton.size();
    for (const std::string& segment : split_and_or(std::string_view(skeleton).substr(pos, end - pos))) {
      for (std::string& stage : split_at_bar(segment)) stages.push_back(std::move(stage));
    }
    pos = end + 1;
  }
  return stages;
}

std::vector<std::string> shell_word_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = util::next_code_point(text, pos);
    const bool breaker = util::is_unicode_white_space(cp) || cp == '&' || cp == '(' || cp == ')' || cp == ';' ||
                         cp == '<' || cp == '>' || cp == '`' || cp == '{' || cp == '|' || cp == '}';
    if (breaker) {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(at, pos - at));
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

std::vector<std::string> extract_command_substitutions(std::string_view text) {
  std::vector<std::string> bodies;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '`') {
      const std::size_t close = text.find('`', i + 1);
      if (close == std::string_view::npos) break;
      bodies.emplace_back(text.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '(') {
      int depth = 1;
      std::size_t j = i + 2;
      for (; j < text.size(); ++j) {
        if (text[j] == '(') ++depth;
        if (text[j] == ')' && --depth == 0) break;
      }
      if (depth != 0) break;
      bodies.emplace_back(text.substr(i + 2, j - i - 2));
      i = j + 1;
      continue;
    }
    ++i;
  }
  return bodies;
}

std::optional<std::string> unwrap_shell_wrapper(std::string_view lowered, std::string_view head) {
  std::array<std::string_view, 4> forms{};
  if (head == "pwsh" || head == "powershell") {
    if (lowered.find("-encodedcommand") != std::string_view::npos || lowered.find(" -enc ") != std::string_view::npos) {
      return std::nullopt;
    }
    forms = {"-command ", "-c ", "-command=", "-c="};
  } else if (head == "cmd") {
    forms = {"/c ", "/c=", "-c ", "-c="};
  } else {
    return std::nullopt;
  }
  std::size_t found = 0;
  std::size_t inner_start = 0;
  for (const std::string_view form : forms) {
    const std::size_t at = lowered.find(form);
    if (at == std::string_view::npos) continue;
    ++found;
    inner_start = at + form.size();
  }
  if (found != 1) return std::nullopt;
  std::string_view inner = util::trim_unicode(lowered.substr(inner_start));
  if (inner.size() > 1 && (inner.front() == '"' || inner.front() == '\'') && inner.back() == inner.front()) {
    inner = util::trim_unicode(inner.substr(1, inner.size() - 2));
  }
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

bool path_within_extra_roots(std::string_view path, const std::optional<std::string>& work_dir,
                             const std::vector<std::string>& roots) {
  using namespace risk_normalize_detail;
  const std::string unquoted = strip_path_quotes(path);
  if (unquoted.empty()) return false;
  const std::string absolute = work_dir ? absolutize_user_path(*work_dir, unquoted) : unquoted;
  const std::string path_key = lexical_key(absolute);
  for (const std::string& root : roots) {
    const std::string root_key = lexical_key(root);
    if (!root_key.empty() && (path_key == root_key || path_key.starts_with(root_key + "/"))) return true;
    if (auto root_canonical = canonical_of(root)) {
      const auto candidate = canonical_of(absolute).value_or(std::filesystem::path(absolute));
      if (path_starts_with(*root_canonical, candidate)) return true;
    }
  }
  return false;
}

bool is_harmless_output_filter(std::string_view stage) { return is_output_limiting_filter(util::trim_unicode(stage)); }

bool is_dangerous_inner_command(std::string_view body) {
  return is_fetch_or_interpreter_stage(body);
}

}  // namespace hadrel::agent_core
