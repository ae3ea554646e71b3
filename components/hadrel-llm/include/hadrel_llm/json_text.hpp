// Compact JSON text of values built by the client. Strings that are not valid
// UTF-8 are written with replacement characters instead of failing.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace hadrel::llm {

inline std::string json_compact_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline std::string json_compact_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace hadrel::llm
