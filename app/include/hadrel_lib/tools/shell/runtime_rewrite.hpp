// Runtime variables in command text: the lookup of the 26 runtime variable
// names (short names stand for their long forms) and the expansion of their
// references ($NAME, ${NAME}, %NAME%, $env:NAME) into quoted values.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::app::shell_tool {

// The value of a runtime variable: the process environment of its long form,
// then of the name as written. The managed runtime environment and the skills
// directory of the installation are not part of this build and add nothing.
std::optional<std::string> runtime_variable_value(std::string_view name);

using RuntimeVariableLookup = std::function<std::optional<std::string>(std::string_view)>;

// Every recognised reference replaced by its value; the rest unchanged.
std::string expand_runtime_variables(std::string_view command, const RuntimeVariableLookup& lookup = runtime_variable_value);

}  // namespace hadrel::app::shell_tool
