// The process-wide debug switch, read from HADREL_DEBUG.
#pragma once

#include <optional>
#include <string_view>

namespace hadrel::util {

// Reads HADREL_DEBUG on the first call and keeps the answer for the life of the
// process; later changes of the variable have no effect. Safe from any thread.
bool debug_enabled();

// The switch for a given value of the variable (none: unset). Off for invalid
// UTF-8, blank, "0" and "false" in any ASCII case, after trimming white space.
bool debug_value_enabled(std::optional<std::string_view> value) noexcept;

}  // namespace hadrel::util
