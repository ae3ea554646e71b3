#include <hadrel_repos/message_documents.hpp>

#include "json_document_reading.hpp"
#include "workflow_refs_reading.hpp"

namespace hadrel::repos {
namespace message_documents_detail {

template <class T>
void assign_or_throw(JsonReadResult<T> read, T& value) {
  if (!read) throw nlohmann::json::other_error::create(501, read.error().message, nullptr);
  value = std::move(*read);
}

// A document nested in another one: the value itself, never null.
template <class T, class Read>
void read_nested_or_throw(const nlohmann::json& j, T& value, Read read) {
  assign_or_throw(json_reading::read_value_document(j, read), value);
}

}  // namespace message_documents_detail

using message_documents_detail::assign_or_throw;
using message_documents_detail::read_nested_or_throw;

void from_json(const nlohmann::json& j, ToolCall& value) { assign_or_throw(tool_call_from_value(j), value); }
void from_json(const nlohmann::json& j, Attachment& value) { assign_or_throw(attachment_from_value(j), value); }
void from_json(const nlohmann::json& j, RunWorkflowTemplate& value) {
  read_nested_or_throw(j, value, json_reading::read_run_workflow_template);
}
void from_json(const nlohmann::json& j, RunSuiteCommand& value) {
  read_nested_or_throw(j, value, json_reading::read_run_suite_command);
}
void from_json(const nlohmann::json& j, ShowcaseRef& value) {
  read_nested_or_throw(j, value, json_reading::read_showcase_ref);
}
void from_json(const nlohmann::json& j, ShowcaseRunRequest& value) {
  read_nested_or_throw(j, value, json_reading::read_showcase_run_request);
}
void from_json(const nlohmann::json& j, RunHints& value) { assign_or_throw(run_hints_from_json_value(j), value); }

}  // namespace hadrel::repos
