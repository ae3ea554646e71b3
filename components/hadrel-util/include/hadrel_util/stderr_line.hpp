// Single diagnostic lines on standard error. Standard output belongs to the
// JSON-RPC frames, so every human-readable line of the core goes here.
#pragma once

#include <string_view>

namespace hadrel::util {

// Writes `line` and one line feed while holding the process's standard-error
// lock, so lines of different threads never interleave.
void write_stderr_line(std::string_view line) noexcept;

}  // namespace hadrel::util
