// Compact JSON text of values built by the client. Strings that are not valid
// UTF-8 are written with replacement characters instead of failing.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::llm {

inline std::string json_compact_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline std::string json_compact_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A member written from text kept elsewhere: `text` stands for the member's
// value (a placeholder in the object); a null text leaves the value as it is.
using KeptMemberText = std::pair<std::string_view, const std::string*>;

// The compact text of an object, member by member as json_compact_text writes
// it, with the kept texts in place of their members' values.
std::string json_object_text_with(const nlohmann::json& object, const std::vector<KeptMemberText>& kept);

}  // namespace hadrel::llm
