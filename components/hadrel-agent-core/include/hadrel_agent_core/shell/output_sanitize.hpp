// Cleaning of what a shell command printed before the model, the shell or a
// log sees it: terminal control sequences and carriage-return redraws go,
// credentials become fixed placeholders, over-long lines are shortened.
// Pure; the compiled patterns are built once and shared read-only.
#pragma once

#include <string>
#include <string_view>

namespace hadrel::agent_core {

// The full cleaning of one output stream. The text comes back unchanged when
// `enabled` is false, when DRAVIK_BASH_RAW is exactly "1", or when the command
// line holds "# nofilter" or "# raw".
std::string sanitize_shell_output(std::string_view text, std::string_view command_line, bool enabled);

// Escape sequences, backspace overwrites and stray control bytes removed.
std::string strip_terminal_controls(std::string_view text);

// Key blocks and credentials replaced by their placeholders.
std::string redact_secrets(std::string_view text);

// One line: a final carriage return dropped, then only what follows the last one kept.
std::string collapse_carriage_returns(std::string_view line);

// A line of more than 500 characters becomes its first 160 and "…<elided N chars>".
std::string elide_long_line(std::string_view line);

}  // namespace hadrel::agent_core
