// The paths a shell command names, for listing what a `run_command` call
// touches. Never fails and runs nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hadrel::agent_core {

// Per simple command, after any leading NAME=value words and the program: the
// redirection targets, and the arguments (or the value of a "--flag=value")
// that look like paths: holding "/" or "\", starting with "~" or ".", or naming
// an entry that exists in `cwd`. URLs are left out. Each resolved against `cwd`
// (home forms expanded) and normalised; in order, without repeats.
std::vector<std::string> extract_command_paths(std::string_view command, std::string_view cwd);

}  // namespace hadrel::agent_core
