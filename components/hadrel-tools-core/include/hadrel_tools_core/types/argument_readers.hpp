// Lenient readers of a tool's JSON arguments: a value of the wrong JSON type
// counts as absent.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hadrel::tools_core {

// The member's text when the arguments are an object and the member a string; else empty.
std::string_view string_argument(const nlohmann::json& arguments, std::string_view key);

// The same, trimmed of Unicode white space.
std::string trimmed_string_argument(const nlohmann::json& arguments, std::string_view key);

}  // namespace hadrel::tools_core
