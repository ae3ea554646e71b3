// The words of the sampling step's environment switches, read at each use.
// Pure; thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace hadrel::app::agent_loop {

// Trimmed, any ASCII case: "1", "on", "yes" or "true"; unset, blank or any other word is off.
bool switch_word_on(std::optional<std::string_view> value);

// The variable read through switch_word_on.
bool env_switch_on(const char* name);

}  // namespace hadrel::app::agent_loop
