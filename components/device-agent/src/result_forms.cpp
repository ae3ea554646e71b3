#include <device_agent/result_forms.hpp>

namespace hadrel::device_agent {
namespace {
namespace result_forms_impl {

// Sets `key` only when the value is present: absent members are left out.
template <class T>
void put_when_set(nlohmann::json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

}  // namespace result_forms_impl
}  // namespace

nlohmann::json to_json(const RpcRunView& view) {
  nlohmann::json out = {
      {"runId", view.run_id},
      {"sessionId", view.session_id},
      {"source", view.source},
      {"status", view.status},
      {"mode", view.mode},
      {"stateVersion", view.state_version},
      {"generation", view.generation},
      {"createdAt", view.created_at},
      {"updatedAt", view.updated_at},
  };
  result_forms_impl::put_when_set(out, "startedAt", view.started_at);
  result_forms_impl::put_when_set(out, "finishedAt", view.finished_at);
  result_forms_impl::put_when_set(out, "errorCode", view.error_code);
  result_forms_impl::put_when_set(out, "errorMessage", view.error_message);
  result_forms_impl::put_when_set(out, "primaryCauseJournalId", view.primary_cause_journal_id);
  return out;
}

nlohmann::json to_json(const RpcRunEventView& view) {
  return nlohmann::json{
      {"journalId", view.journal_id},         {"runId", view.run_id},
      {"sessionId", view.session_id},         {"eventType", view.event_type},
      {"stateVersion", view.state_version},   {"generation", view.generation},
      {"schemaVersion", view.schema_version}, {"payload", view.payload},
      {"createdAt", view.created_at},
  };
}

nlohmann::json to_json(const RpcMessageView& view) {
  nlohmann::json out = {
      {"id", view.id},           {"sessionId", view.session_id}, {"role", view.role},
      {"content", view.content}, {"createdAt", view.created_at},
  };
  result_forms_impl::put_when_set(out, "runId", view.run_id);
  result_forms_impl::put_when_set(out, "toolCalls", view.tool_calls);
  result_forms_impl::put_when_set(out, "toolCallId", view.tool_call_id);
  result_forms_impl::put_when_set(out, "thinking", view.thinking);
  result_forms_impl::put_when_set(out, "toolIsError", view.tool_is_error);
  result_forms_impl::put_when_set(out, "attachments", view.attachments);
  result_forms_impl::put_when_set(out, "runHints", view.run_hints);
  result_forms_impl::put_when_set(out, "source", view.source);
  return out;
}

nlohmann::json run_get_result(const std::optional<RpcRunView>& view) {
  if (!view) return nullptr;
  return to_json(*view);
}

nlohmann::json run_events_result(const std::vector<RpcRunEventView>& events) {
  auto out = nlohmann::json::array();
  for (const auto& event : events) out.push_back(to_json(event));
  return out;
}

nlohmann::json session_messages_result(const std::vector<RpcMessageView>& messages) {
  auto out = nlohmann::json::array();
  for (const auto& message : messages) out.push_back(to_json(message));
  return out;
}

nlohmann::json run_start_result(std::string_view run_id) { return nlohmann::json{{"runId", run_id}}; }
nlohmann::json status_result(std::string_view status) { return nlohmann::json{{"status", status}}; }
nlohmann::json resolved_result(bool resolved) { return nlohmann::json{{"resolved", resolved}}; }
nlohmann::json deleted_result(bool deleted) { return nlohmann::json{{"deleted", deleted}}; }
nlohmann::json stopped_result(bool stopped) { return nlohmann::json{{"stopped", stopped}}; }

nlohmann::json conversation_acceptance_result(std::string_view operation_id, std::string_view session_id) {
  return nlohmann::json{{"operationId", operation_id}, {"sessionId", session_id}};
}

}  // namespace hadrel::device_agent
