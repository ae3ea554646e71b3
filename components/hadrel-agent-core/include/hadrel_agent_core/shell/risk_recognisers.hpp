// The recognisers of command families for the shell risk verdict: read-only
// commands and pipelines, package installs, builds and tests, file tidying,
// script runs, git writes, commands safe inside the OS sandbox, and the
// tests for high-risk, catastrophic and system-location commands. Each takes
// the lower-cased normalised command `l` and its program name `h`. Pure,
// apart from canonicalising paths for the workspace tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_agent_core/shell/risk_normalize.hpp>

namespace hadrel::agent_core {

bool is_read_only_command(std::string_view l, std::string_view h);
bool has_powershell_write_verb(std::string_view l);
bool is_read_only_pipeline(std::string_view l);
bool is_trivially_read_only(std::string_view text);
bool has_only_expansions(std::string_view l);
bool is_workspace_script_chain(std::string_view l, const ShellRiskContext& context);
bool is_managed_package_install(std::string_view l, std::string_view h);
bool is_package_install(std::string_view l, std::string_view h);
bool is_workspace_build_or_test(std::string_view l, std::string_view h);
bool is_workspace_file_tidy(std::string_view l, std::string_view h);
bool is_copy_into_workspace(std::string_view l, std::string_view h, const ShellRiskContext& context);
bool is_python_script_run(std::string_view l, std::string_view h);
bool is_node_script_run(std::string_view l, std::string_view h);
bool is_pandoc_conversion(std::string_view l, std::string_view h);
bool is_script_file_run(std::string_view l, std::string_view h);
bool is_inline_code_run(std::string_view l, std::string_view h);
bool is_deletion_option(std::string_view word);
bool script_path_has_extension(std::string_view word, const std::vector<std::string_view>& extensions);
bool has_inline_code_flag(std::string_view l);
bool mentions_system_location(std::string_view l);
bool mentions_system_directory(std::string_view text);
bool path_within_root(std::string_view path, const std::optional<std::string>& root);
bool is_cd_into_allowed_directory(std::string_view segment, const ShellRiskContext& context);
bool is_workspace_git_write(std::string_view l, std::string_view h);
bool is_sandboxable_inline_command(std::string_view l, std::string_view h);
bool is_catastrophic_command(std::string_view l);
// Reads the command text as given (trimmed), not lower-cased.
bool is_system_settings_query(std::string_view text);

// High-risk command: piping into a shell, a high-risk head word (also as any
// token of a compound command), or a forced recursive delete.
bool is_high_risk_command(std::string_view l, std::string_view h, bool compound);
// A command substitution that runs a downloader or an interpreter, through
// "bash -c"/"sh -c"/"eval" or in command position.
bool has_dangerous_substitution(std::string_view l);
// An inline Python or Node snippet that only inspects files.
bool is_read_only_probe(std::string_view normalized);

// Words at white space, quotes grouping and removed; none for 2049 bytes or
// more, or unbalanced quotes.
std::optional<std::vector<std::string>> split_query_words(std::string_view text);
// "query" of a key under a known hive, outside the sensitive keys.
bool is_read_only_reg_query(const std::vector<std::string>& words);

}  // namespace hadrel::agent_core
