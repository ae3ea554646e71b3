// The command-text policy of PowerShell: a PowerShell file cmdlet read as its
// Coreutils form (Get-ChildItem as ls, Get-Content as cat, ...) and the intent
// of a command line (a directory listing, or a run of an office skill's create
// script), so that two differently written commands can be told to mean the
// same. Used to recognise what a command means; it never changes the command
// that runs. Pure text analysis: nothing here runs PowerShell. Never fails:
// what it does not recognise gives none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::app::shell_tool {

// An environment switch read on every use: on unless its trimmed value is
// "0", "false" or "off" in any case (unset or unreadable is on).
bool shell_switch_on(const char* name);

// `HADREL_SHELL_PS_REWRITE`: the cmdlet mapping of command intents.
bool powershell_rewrite_enabled();

struct CoreutilsCommand {
  std::string command;
  std::string shell = "powershell";  // the shell it was read from
  bool operator==(const CoreutilsCommand&) const = default;
};

// The Coreutils command line of one PowerShell file cmdlet, or none for
// anything outside the narrow mapping (recursive removal, filters, options
// not listed, script blocks, variables, operators).
std::optional<CoreutilsCommand> powershell_to_coreutils(std::string_view command);

enum class IntentMode : std::uint8_t {
  powershell = 0,     // a failed Windows file command
  office_script = 1,  // a failed office skill script
};

struct CommandIntent {
  enum class Kind : std::uint8_t { listing, office_script } kind = Kind::listing;
  // Listing: the paths listed ("." when none is named); office script: its arguments.
  std::vector<std::string> items;
  bool operator==(const CommandIntent&) const = default;
};

std::optional<CommandIntent> command_intent(IntentMode mode, std::string_view command);

}  // namespace hadrel::app::shell_tool
