// The documents stored with a message: tool calls and attachments
// (message_json_columns.hpp), run hints (run_hints.hpp) with the prepared
// work they name (workflow_refs.hpp). Also the older reader names.
#pragma once

#include <hadrel_repos/message_json_columns.hpp>
#include <hadrel_repos/run_hints.hpp>
#include <hadrel_repos/workflow_refs.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace hadrel::repos {

// nlohmann conversions by the strict readers; a document that does not read
// throws nlohmann::json::other_error carrying the reader's message.
void from_json(const nlohmann::json& j, ToolCall& value);
void from_json(const nlohmann::json& j, Attachment& value);
void from_json(const nlohmann::json& j, RunWorkflowTemplate& value);
void from_json(const nlohmann::json& j, RunSuiteCommand& value);
void from_json(const nlohmann::json& j, ShowcaseRef& value);
void from_json(const nlohmann::json& j, ShowcaseRunRequest& value);
void from_json(const nlohmann::json& j, RunHints& value);

// The same as parse_run_hints_column.
inline std::optional<RunHints> decode_run_hints_json(std::optional<std::string_view> text) {
  return parse_run_hints_column(text);
}

}  // namespace hadrel::repos
