#include <hadrel_repos/message_documents.hpp>

namespace hadrel::repos {
namespace message_documents_detail {

template <class T>
void assign_or_throw(JsonReadResult<T> read, T& value) {
  if (!read) throw nlohmann::json::other_error::create(501, read.error().message, nullptr);
  value = std::move(*read);
}

}  // namespace message_documents_detail

using message_documents_detail::assign_or_throw;

void from_json(const nlohmann::json& j, ToolCall& value) { assign_or_throw(tool_call_from_value(j), value); }
void from_json(const nlohmann::json& j, Attachment& value) { assign_or_throw(attachment_from_value(j), value); }
void from_json(const nlohmann::json& j, RunWorkflowTemplate& value) {
  assign_or_throw(run_workflow_template_from_value(j), value);
}
void from_json(const nlohmann::json& j, RunSuiteCommand& value) {
  assign_or_throw(run_suite_command_from_value(j), value);
}
void from_json(const nlohmann::json& j, ShowcaseRef& value) { assign_or_throw(showcase_ref_from_value(j), value); }
void from_json(const nlohmann::json& j, ShowcaseRunRequest& value) {
  assign_or_throw(showcase_run_request_from_value(j), value);
}
void from_json(const nlohmann::json& j, RunHints& value) { assign_or_throw(run_hints_from_json_value(j), value); }

}  // namespace hadrel::repos
