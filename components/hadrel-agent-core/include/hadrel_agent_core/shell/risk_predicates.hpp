// Small judgements on pieces of a shell command line for the risk normaliser:
// the program a piece runs, whether a substituted stage fetches data or runs
// an interpreter, and whether a final pipe stage only counts or cuts output.
// Pure.
#pragma once

#include <string>
#include <string_view>

namespace hadrel::agent_core {

// The first word (or the inside of a leading quoted item), its last "/" or "\"
// component, without one trailing ".exe", ".cmd", ".bat" or ".com".
std::string program_name_of(std::string_view piece);

// Runs a downloader, a network tool or an interpreter, or pipes into a shell.
bool is_fetch_or_interpreter_stage(std::string_view text);

// `wc` (bare, -l, -c, -w), `head`/`tail` (bare, -N, -n N).
bool is_output_limiting_filter(std::string_view text);

}  // namespace hadrel::agent_core
