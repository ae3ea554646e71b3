#include <hadrel_agent_core/prompt/request_token_estimate.hpp>

#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_agent_core/prompt/request_message_json.hpp>

namespace hadrel::agent_core {

std::uint64_t estimate_request_tokens(const std::vector<llm::LlmMessage>& messages,
                                      const std::vector<llm::LlmToolDef>& tools) {
  nlohmann::json message_list = nlohmann::json::array();
  for (const auto& message : messages) {
    if (auto j = llm_message_json(message)) message_list.push_back(std::move(*j));
  }
  nlohmann::json tool_list = nlohmann::json::array();
  for (const auto& tool : tools) {
    if (auto j = tool_definition_json(tool)) tool_list.push_back(std::move(*j));
  }
  const nlohmann::json request = nlohmann::json::array({std::move(message_list), std::move(tool_list)});
  return estimate_text_tokens(request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace hadrel::agent_core
