// The canonical form of a shell command line for the risk verdict: line
// continuations folded, harmless prefixes (time, command, builtin, a cd into
// the work directory), standalone "2>&1" and final counting filters dropped;
// and the small parsers that look inside a command line. Pure except that a
// leading cd target is canonicalised through the file system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::agent_core {

// What the risk verdict needs of a run.
struct ShellRiskContext {
  std::optional<std::string> work_dir;
  std::string session_key;  // the written-files registry's key of this session
  std::vector<std::string> extra_roots;
  std::vector<std::string> path_grants;
  std::optional<std::string> user_request_text;
  // Bit 0: the command runs inside the OS sandbox. 2: unconfined, relative paths
  // unresolved, grants and extra roots not consulted.
  std::uint8_t sandbox_mode = 0;
};

std::string fold_line_continuations(std::string_view text);
std::string normalize_shell_command(std::string_view text, const ShellRiskContext& context);
bool has_shell_operators(std::string_view text);
std::string unquoted_skeleton(std::string_view text);
std::vector<std::string> split_and_or(std::string_view text);
// Statements of the skeleton, split at "&&"/"||" and then into pipeline stages.
std::vector<std::string> split_statements(std::string_view text);
std::vector<std::string> shell_word_tokens(std::string_view text);
std::vector<std::string> extract_command_substitutions(std::string_view text);
// The command a PowerShell or cmd wrapper runs, from the lower-cased text.
std::optional<std::string> unwrap_shell_wrapper(std::string_view lowered, std::string_view head);

// The path lies inside one of the extra roots (relative paths against `work_dir` when given).
bool path_within_extra_roots(std::string_view path, const std::optional<std::string>& work_dir,
                             const std::vector<std::string>& roots);

// `wc` (bare, -l, -c, -w), `head`/`tail` (bare, -N, -n N): a stage that only shortens or counts.
bool is_harmless_output_filter(std::string_view stage);

// The body's head word is a downloader, network tool or interpreter, or it pipes into a shell.
bool is_dangerous_inner_command(std::string_view body);

}  // namespace hadrel::agent_core
