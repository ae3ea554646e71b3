// Reading a shell command line, without running anything, for the paths it
// writes: redirection targets, `tee` files, copy and move destinations and
// path-like literals of inline scripts; and the small word functions that the
// risk policy shares. Pure; never fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hadrel::agent_core {

// Words split at Unicode white space; quotes group and are removed, no escapes.
std::vector<std::string> split_shell_words(std::string_view text);

// The first word (a quoted string, or up to white space, "&" or "|") and the text after it.
std::optional<std::pair<std::string, std::string>> take_shell_word(std::string_view text);

// One ".exe", ".cmd", ".bat" or ".com" dropped from a name longer than four bytes.
std::string strip_exe_suffix(std::string_view name);

// The program a segment runs: first word (or quoted text), last path part, suffix dropped.
std::string command_program_name(std::string_view segment);

bool looks_like_path(std::string_view token);
bool has_parent_traversal(std::string_view text);

struct QuotedLiteral {
  std::string text;
  std::size_t start = 0;  // byte offsets of the literal's body in the script
  std::size_t end = 0;
  bool operator==(const QuotedLiteral&) const = default;
};

// The string literals of a script: triple-quoted and simple, unescaped.
std::vector<QuotedLiteral> quoted_literals(std::string_view script);

// The write targets of a command line, in the order found.
std::vector<std::string> command_write_targets(std::string_view command);

// The targets made absolute against `base_dir` (quotes stripped, home forms expanded).
std::vector<std::string> resolved_write_targets(std::string_view command, std::string_view base_dir);

// Shared by the write scans: the first non-option word after `skip` words; an
// option begins with "-" or is a "/" switch of at most three bytes.
std::optional<std::string> operand_after_options(const std::vector<std::string>& words, std::size_t skip);

// The first word that is not "-g", "-D", "--save", "--global" or "--save-dev".
std::optional<std::string> npm_package_argument(const std::vector<std::string>& words);

// "*" any run, "?" one byte, other bytes themselves (ASCII letters without case).
bool wildcard_match(std::string_view pattern, std::string_view name);

// The text trimmed is non-empty and begins with "-" or "/".
bool looks_like_option(std::string_view text);

}  // namespace hadrel::agent_core
