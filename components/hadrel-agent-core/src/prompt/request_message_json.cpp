#include <hadrel_agent_core/prompt/request_message_json.hpp>

namespace hadrel::agent_core {

namespace request_message_json_detail {

nlohmann::json tool_call_json(const llm::LlmMessageToolCall& call) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = call.id;
  out["type"] = call.type;
  out["function"] = nlohmann::json{{"name", call.name}, {"arguments", call.arguments}};
  if (call.extras) out["provider_data"] = *call.extras;
  return out;
}

}  // namespace request_message_json_detail

std::expected<nlohmann::json, std::string> llm_message_json(const llm::LlmMessage& message) {
  nlohmann::json out = nlohmann::json::object();
  out["role"] = message.role;
  if (message.content) out["content"] = *message.content;
  if (message.tool_calls) {
    auto calls = nlohmann::json::array();
    for (const auto& call : *message.tool_calls) calls.push_back(request_message_json_detail::tool_call_json(call));
    out["tool_calls"] = std::move(calls);
  }
  if (message.tool_call_id) out["tool_call_id"] = *message.tool_call_id;
  if (message.extras) out["provider_data"] = *message.extras;
  if (message.is_error) out["tool_is_error"] = *message.is_error;
  return out;
}

std::expected<nlohmann::json, std::string> content_parts_json(const std::vector<llm::LlmContentPart>& parts) {
  auto out = nlohmann::json::array();
  for (const auto& part : parts) {
    if (const auto* text = std::get_if<llm::LlmContentPart::Text>(&part.value)) {
      out.push_back(nlohmann::json{{"type", "text"}, {"text", text->text}});
    } else {
      const auto& image = std::get<llm::LlmContentPart::ImageUrl>(part.value);
      nlohmann::json url = nlohmann::json{{"url", image.url}};
      if (image.detail) url["detail"] = *image.detail;
      out.push_back(nlohmann::json{{"type", "image_url"}, {"image_url", std::move(url)}});
    }
  }
  return out;
}

std::expected<nlohmann::json, std::string> tool_definition_json(const llm::LlmToolDef& tool) {
  nlohmann::json function = nlohmann::json::object();
  function["name"] = tool.name;
  function["description"] = tool.description;
  function["parameters"] = tool.parameters;
  return nlohmann::json{{"type", tool.type}, {"function", std::move(function)}};
}

}  // namespace hadrel::agent_core
