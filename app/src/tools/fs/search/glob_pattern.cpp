#include <hadrel_lib/tools/fs/search/glob_pattern.hpp>

#include <optional>

#include <re2/re2.h>

#include <hadrel_util/utf8_lossy.hpp>

namespace hadrel::app::tools_fs {

namespace glob_pattern_detail {

// Length of the UTF-8 sequence that starts with `c` (1 for stray bytes).
std::size_t sequence_length(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

void append_literal(std::string& out, std::string_view bytes) { out += RE2::QuoteMeta(bytes); }

// Appends a bracket expression starting at pattern[i] == '['; i ends after ']'.
std::expected<void, std::string> translate_class(std::string_view pattern, std::size_t& i, std::string& out,
                                                 bool exclude_slash) {
  std::size_t j = i + 1;
  bool negate = false;
  if (j < pattern.size() && pattern[j] == '!') {
    negate = true;
    ++j;
  }
  std::string body;
  bool first = true;
  for (;;) {
    if (j >= pattern.size()) return std::unexpected(std::string("unclosed character class; missing ']'"));
    char c = pattern[j];
    if (c == ']' && !first) break;
    first = false;
    std::size_t len = sequence_length(static_cast<unsigned char>(c));
    if (c == '\\') {
      if (j + 1 >= pattern.size()) return std::unexpected(std::string("dangling '\\'"));
      ++j;
      len = sequence_length(static_cast<unsigned char>(pattern[j]));
    }
    std::string_view item = pattern.substr(j, len);
    if (item == "-" && !body.empty() && j + 1 < pattern.size() && pattern[j + 1] != ']') {
      body += '-';
    } else if (item.size() == 1 && (item[0] == '\\' || item[0] == ']' || item[0] == '[' || item[0] == '^' || item[0] == '-')) {
      body += '\\';
      body += item;
    } else {
      body += item;
    }
    j += len;
  }
  out += negate ? "[^" : "[";
  if (negate && exclude_slash) out += "/";
  out += body;
  out += ']';
  i = j + 1;
  return {};
}

// The tool dialect ("*" crosses "/") or the gitignore dialect ("*" stops at "/").
std::expected<std::string, std::string> translate(std::string_view pattern, bool slash_stops_star) {
  const std::string star = slash_stops_star ? "[^/]*" : ".*";
  const std::string one = slash_stops_star ? "[^/]" : ".";
  std::string out;
  int brace_depth = 0;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '*') {
      std::size_t run = i;
      while (run < pattern.size() && pattern[run] == '*') ++run;
      const bool whole_component = run - i == 2 && (i == 0 || pattern[i - 1] == '/') &&
                                   (run == pattern.size() || pattern[run] == '/') && brace_depth == 0;
      if (whole_component) {
        if (run == pattern.size()) {
          out += ".*";
          i = run;
        } else {
          out += "(?:.*/)?";
          i = run + 1;
        }
      } else {
        out += run - i >= 2 ? ".*" : star;
        i = run;
      }
      continue;
    }
    if (c == '?') {
      out += one;
      ++i;
      continue;
    }
    if (c == '[') {
      if (auto r = translate_class(pattern, i, out, slash_stops_star); !r) return std::unexpected(r.error());
      continue;
    }
    if (c == '{' && !slash_stops_star) {
      if (brace_depth > 0) return std::unexpected(std::string("nested alternate groups are not allowed"));
      if (i + 1 < pattern.size() && (pattern[i + 1] == ',' || pattern[i + 1] == '}')) {
        return std::unexpected(std::string("empty alternate"));
      }
      ++brace_depth;
      out += "(?:";
      ++i;
      continue;
    }
    if (c == ',' && brace_depth > 0) {
      if (i + 1 < pattern.size() && (pattern[i + 1] == ',' || pattern[i + 1] == '}')) {
        return std::unexpected(std::string("empty alternate"));
      }
      out += '|';
      ++i;
      continue;
    }
    if (c == '}' && !slash_stops_star) {
      if (brace_depth == 0) return std::unexpected(std::string("unopened alternate group; missing '{'"));
      --brace_depth;
      out += ')';
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return std::unexpected(std::string("dangling '\\'"));
      const std::size_t len = sequence_length(static_cast<unsigned char>(pattern[i + 1]));
      append_literal(out, pattern.substr(i + 1, len));
      i += 1 + len;
      continue;
    }
    const std::size_t len = sequence_length(static_cast<unsigned char>(c));
    append_literal(out, pattern.substr(i, len));
    i += len;
  }
  if (brace_depth > 0) return std::unexpected(std::string("unclosed alternate group; missing '}'"));
  return out;
}

std::expected<std::shared_ptr<const RE2>, std::string> compile_regex(const std::string& expression) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_dot_nl(true);
  auto regex = std::make_shared<const RE2>(expression, options);
  if (!regex->ok()) return std::unexpected(regex->error());
  return std::shared_ptr<const RE2>(regex);
}

// The path with the root's leading components removed; none when it does not lie under the root.
std::optional<std::filesystem::path> relative_under(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  std::filesystem::path relative;
  for (; p != path.end(); ++p) relative /= *p;
  return relative;
}

}  // namespace glob_pattern_detail

bool CompiledGlob::matches(std::string_view text) const { return RE2::FullMatch(text, *regex_); }

std::expected<CompiledGlob, std::string> compile_glob(std::string_view pattern) {
  namespace d = glob_pattern_detail;
  auto expression = d::translate(pattern, false);
  if (!expression) return std::unexpected("glob 无效：" + expression.error());
  auto regex = d::compile_regex(*expression);
  if (!regex) return std::unexpected("glob 无效：" + regex.error());
  return CompiledGlob(std::move(*regex));
}

bool glob_path_matches(const CompiledGlob& glob, const std::filesystem::path& root, const std::filesystem::path& path) {
  const std::filesystem::path relative = glob_pattern_detail::relative_under(root, path).value_or(path);
  if (glob.matches(relative.native())) return true;
  return path.has_filename() && glob.matches(path.filename().native());
}

std::string search_display_path(const std::filesystem::path& base, const std::filesystem::path& path) {
  auto slashes = [](std::string text) {
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
    return text;
  };
  if (auto relative = glob_pattern_detail::relative_under(base, path); relative && !relative->empty()) {
    return slashes(util::utf8_lossy(relative->native()));
  }
  if (path.has_filename()) return util::utf8_lossy(path.filename().native());
  return slashes(util::utf8_lossy(path.native()));
}

std::expected<IgnoreRule, std::string> compile_ignore_line(std::string_view line) {
  namespace d = glob_pattern_detail;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Trailing blanks go unless escaped.
  while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return std::unexpected(std::string());
  IgnoreRule rule;
  if (line.front() == '!') {
    rule.negate = true;
    line.remove_prefix(1);
  } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    rule.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return std::unexpected(std::string());
  const bool anchored = line.find('/') != std::string_view::npos;
  if (line.front() == '/') line.remove_prefix(1);
  auto expression = d::translate(line, true);
  if (!expression) return std::unexpected(expression.error());
  std::string full = anchored || line.starts_with("**/") ? *expression : "(?:.*/)?" + *expression;
  auto regex = d::compile_regex(full);
  if (!regex) return std::unexpected(regex.error());
  rule.regex = std::move(*regex);
  return rule;
}

}  // namespace hadrel::app::tools_fs
