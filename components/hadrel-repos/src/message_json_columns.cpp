#include <hadrel_repos/message_json_columns.hpp>

#include "json_document_reading.hpp"

namespace hadrel::repos {
namespace message_json_columns_detail {

using json_reading::FieldSpec;
using json_reading::Json;

constexpr FieldSpec kToolCallFields[] = {{"providerData", false}, {"id", true}, {"name", true}, {"arguments", true}};
constexpr FieldSpec kAttachmentFields[] = {
    {"path", true}, {"name", true}, {"kind", true}, {"size", true}, {"originalPath", false}};
constexpr FieldSpec kSnapshotFields[] = {{"sessionId", true},  {"updatedAt", true},    {"files", false},
                                         {"previews", false},  {"connectors", false},  {"workflowRuns", false},
                                         {"errors", false}};

ToolCall read_tool_call(const JsonDocument& doc, const Json& value) {
  using namespace json_reading;
  ToolCall out;
  // In the array form providerData comes first, so the three required values
  // after it make an array of all four necessary.
  read_struct_fields(doc, value, "ToolCall", kToolCallFields, UnknownKeys::skip, [&](std::size_t field, const Json& v) {
    switch (field) {
      case 0:
        if (!v.is_null()) out.provider_data = v;
        break;
      case 1: out.id = read_string(v); break;
      case 2: out.name = read_string(v); break;
      case 3: out.arguments = read_string(v); break;
    }
  });
  return out;
}

Attachment read_attachment(const JsonDocument& doc, const Json& value) {
  using namespace json_reading;
  Attachment out;
  read_struct_fields(doc, value, "Attachment", kAttachmentFields, UnknownKeys::skip,
                     [&](std::size_t field, const Json& v) {
                       switch (field) {
                         case 0: out.path = read_string(v); break;
                         case 1: out.name = read_string(v); break;
                         case 2: out.kind = read_string(v); break;
                         case 3: out.size = read_i64(v); break;
                         case 4: out.original_path = read_optional_string(v); break;
                       }
                     });
  return out;
}

std::vector<ToolCall> read_tool_calls(const JsonDocument& doc, const Json& value) {
  return json_reading::read_list(value, [&](const Json& element) { return read_tool_call(doc, element); });
}

std::vector<Attachment> read_attachments(const JsonDocument& doc, const Json& value) {
  return json_reading::read_list(value, [&](const Json& element) { return read_attachment(doc, element); });
}

TaskEvidenceSnapshot read_snapshot(const JsonDocument& doc, const Json& value) {
  using namespace json_reading;
  TaskEvidenceSnapshot out;
  read_struct_fields(doc, value, "TaskEvidenceSnapshot", kSnapshotFields, UnknownKeys::skip,
                     [&](std::size_t field, const Json& v) {
                       switch (field) {
                         case 0: out.session_id = read_string(v); break;
                         case 1: out.updated_at = read_i64(v); break;
                         case 2: out.files = read_json_array(v); break;
                         case 3: out.previews = read_json_array(v); break;
                         case 4: out.connectors = read_json_array(v); break;
                         case 5: out.workflow_runs = read_json_array(v); break;
                         case 6: out.errors = read_json_array(v); break;
                       }
                     });
  return out;
}

template <class T>
std::optional<T> lenient(std::optional<std::string_view> column, JsonReadResult<T> (*read)(std::string_view)) {
  if (!column || column->empty()) return std::nullopt;
  auto value = read(*column);
  if (!value) return std::nullopt;
  return std::move(*value);
}

nlohmann::ordered_json json_array_value(const std::vector<nlohmann::json>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(json_reading::to_ordered(item));
  return out;
}

template <class T>
std::string array_text(const std::vector<T>& items) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& item : items) array.push_back(item);
  return json_reading::dump_compact(array);
}

}  // namespace message_json_columns_detail

namespace mjc = message_json_columns_detail;

JsonReadResult<std::vector<ToolCall>> tool_calls_from_json(std::string_view text) {
  return json_reading::read_text_document(text, mjc::read_tool_calls);
}

JsonReadResult<std::vector<Attachment>> attachments_from_json(std::string_view text) {
  return json_reading::read_text_document(text, mjc::read_attachments);
}

JsonReadResult<ToolCall> tool_call_from_value(const nlohmann::json& value) {
  return json_reading::read_value_document(value, mjc::read_tool_call);
}

JsonReadResult<Attachment> attachment_from_value(const nlohmann::json& value) {
  return json_reading::read_value_document(value, mjc::read_attachment);
}

std::optional<std::vector<ToolCall>> parse_tool_calls_column(std::optional<std::string_view> column) {
  return mjc::lenient(column, &tool_calls_from_json);
}

std::optional<std::vector<Attachment>> parse_attachments_column(std::optional<std::string_view> column) {
  return mjc::lenient(column, &attachments_from_json);
}

void to_json(nlohmann::ordered_json& j, const ToolCall& value) {
  j = nlohmann::ordered_json::object();
  if (value.provider_data) j["providerData"] = json_reading::to_ordered(*value.provider_data);
  j["id"] = value.id;
  j["name"] = value.name;
  j["arguments"] = value.arguments;
}

void to_json(nlohmann::ordered_json& j, const Attachment& value) {
  j = nlohmann::ordered_json::object();
  j["path"] = value.path;
  j["name"] = value.name;
  j["kind"] = value.kind;
  j["size"] = value.size;
  if (value.original_path) j["originalPath"] = *value.original_path;
}

std::string tool_calls_to_json(const std::vector<ToolCall>& calls) { return mjc::array_text(calls); }

std::string attachments_to_json(const std::vector<Attachment>& attachments) { return mjc::array_text(attachments); }

JsonReadResult<TaskEvidenceSnapshot> parse_task_evidence_snapshot(std::string_view text) {
  return json_reading::read_text_document(text, mjc::read_snapshot);
}

std::string task_evidence_snapshot_to_json(const TaskEvidenceSnapshot& snapshot) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["sessionId"] = snapshot.session_id;
  j["updatedAt"] = snapshot.updated_at;
  j["files"] = mjc::json_array_value(snapshot.files);
  j["previews"] = mjc::json_array_value(snapshot.previews);
  j["connectors"] = mjc::json_array_value(snapshot.connectors);
  j["workflowRuns"] = mjc::json_array_value(snapshot.workflow_runs);
  j["errors"] = mjc::json_array_value(snapshot.errors);
  return json_reading::dump_compact(j);
}

}  // namespace hadrel::repos
