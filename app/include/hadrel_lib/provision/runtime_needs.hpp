// Which managed runtimes a shell command names: the program words of a
// command and of its and-chain links, Python and uv invocations, programs out
// of a list, and browser automation. Pure text tests that never fail.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::app::provision {

// The first word (up to the matching quote when it starts with one) holds
// "/", "\" or ":": the program is given by path and never bound to a runtime.
bool first_word_is_path(std::string_view text);

// The words of a command without shell operators, quotes removed; none when
// it has an operator outside quotes or an unterminated quote.
std::optional<std::vector<std::string>> simple_command_words(std::string_view piece);

// The trimmed links of a pure and-chain, none otherwise.
std::optional<std::vector<std::string>> and_chain_segments(std::string_view text);
// The lower-case file stem of the piece's program word.
std::string program_stem(std::string_view piece);
bool is_python_program_name(std::string_view lowered);
bool segment_runs_python(std::string_view piece);
bool command_needs_python(std::string_view text);
bool is_uv_python_command(std::string_view piece);
bool command_uses_program(std::string_view first, std::string_view second, std::initializer_list<std::string_view> words);
bool segment_mentions_browser_runtime(std::string_view piece);
bool command_mentions_browser_runtime(std::string_view text);

}  // namespace hadrel::app::provision
