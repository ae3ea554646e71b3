#include <hadrel_extensions/mcp/mcp_session.hpp>

namespace hadrel::extensions {

std::string mcp_call_result_text(const nlohmann::json& result) {
  std::string text;
  bool any = false;
  if (result.is_object() && result.contains("content") && result.at("content").is_array()) {
    for (const auto& item : result.at("content")) {
      if (!item.is_object() || !item.contains("text") || !item.at("text").is_string()) continue;
      if (any) text += '\n';
      text += item.at("text").get<std::string>();
      any = true;
    }
  }
  if (any) return text;
  return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool mcp_call_result_is_error(const nlohmann::json& result) {
  if (!result.is_object()) return false;
  auto it = result.find("isError");
  return it != result.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace hadrel::extensions
