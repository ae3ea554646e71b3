#include <hadrel_lib/host/message_view.hpp>

#include <hadrel_repos/message_json_columns.hpp>
#include <hadrel_repos/run_hints.hpp>

namespace hadrel::app {

device_agent::RpcMessageView message_view(repos::MessageRecord message) {
  device_agent::RpcMessageView view;
  view.id = std::move(message.id);
  view.session_id = std::move(message.session_id);
  view.role = std::move(message.role);
  view.content = std::move(message.content);
  view.run_id = std::move(message.run_id);
  if (message.tool_calls)
    view.tool_calls =
        nlohmann::json::parse(repos::tool_calls_to_json(*message.tool_calls));
  view.tool_call_id = std::move(message.tool_call_id);
  view.thinking = std::move(message.thinking);
  view.tool_is_error = message.tool_is_error;
  if (message.attachments)
    view.attachments =
        nlohmann::json::parse(repos::attachments_to_json(*message.attachments));
  if (message.run_hints)
    view.run_hints =
        nlohmann::json::parse(repos::run_hints_to_json(*message.run_hints));
  view.source = std::move(message.source);
  view.created_at = message.created_at;
  return view;
}

}  // namespace hadrel::app
