// Which managed runtimes a shell command names: the program words of a
// command and of its and-chain links, Python and uv invocations, programs out
// of a list, and browser automation. Pure text tests that never fail; words
// are read by the shell policy's simple-command reader.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::app::provision {

// The trimmed links of a pure and-chain, none otherwise.
std::optional<std::vector<std::string>> and_chain_segments(std::string_view text);
// The lower-case file stem of the piece's program word.
std::string program_stem(std::string_view piece);
bool segment_runs_python(std::string_view piece);
bool command_needs_python(std::string_view text);
bool is_uv_python_command(std::string_view piece);
bool command_uses_program(std::string_view first, std::string_view second, std::initializer_list<std::string_view> words);
bool segment_mentions_browser_runtime(std::string_view piece);
bool command_mentions_browser_runtime(std::string_view text);

}  // namespace hadrel::app::provision
