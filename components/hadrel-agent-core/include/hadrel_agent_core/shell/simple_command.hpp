// Reading a command line as one simple command (a program and its words, no
// shell operators), shared by the shell tool's policies and the managed
// runtime rules. Pure; never fails: what does not read as such gives none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::agent_core {

struct SimpleCommand {
  std::string program;             // the last path component of the first word
  std::vector<std::string> args;   // the other words, unquoted
  bool operator==(const SimpleCommand&) const = default;
};

// ";", "&", "|", "<", ">", a line feed or a carriage return outside quotes (a
// backslash outside single quotes escapes the next character).
bool has_unquoted_shell_operator(std::string_view command);

// None for an empty line, a line with a shell operator, an open quote or no
// word. Inside double quotes a backslash escapes only a double quote or a
// backslash; outside quotes it is an ordinary character.
std::optional<SimpleCommand> parse_simple_command(std::string_view command);

// The words `parse_simple_command` reads, the first one as written (its path
// kept); none where it gives none.
std::optional<std::vector<std::string>> simple_command_words(std::string_view command);

// Words at white space; a quote runs to the next quote of its kind, without
// escapes; quotes removed, empty words dropped. None for an open quote.
std::optional<std::vector<std::string>> split_words(std::string_view text);

// The first word (a leading quote runs to its partner) holds "/", "\" or ":".
bool first_word_is_path(std::string_view text);

}  // namespace hadrel::agent_core
