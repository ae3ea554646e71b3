// The small shared forms of a session's history as request messages and as
// JSON: tool-result messages, the test for an internal-context block of a
// given source at the start of a text, and the JSON arrays of a message's
// attachments and tool calls. Copies of messages, tool calls and attachments
// are ordinary value copies. Pure; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_llm/llm_types.hpp>
#include <hadrel_repos/message_json_columns.hpp>

namespace hadrel::agent_core {

// Role "tool", the text as content and the call id; every other field absent.
llm::LlmMessage tool_result_message(std::string call_id, std::string text);

// After leading Unicode white space the text begins with the opening tag of
// `source`, compared ignoring ASCII case.
bool starts_with_internal_context_block(std::string_view text, std::string_view source);

// One object per element in list order: path, name, kind, size and
// originalPath when set / providerData when set, id, name, arguments.
std::expected<nlohmann::ordered_json, std::string> attachments_json(const std::vector<repos::Attachment>& attachments);
std::expected<nlohmann::ordered_json, std::string> tool_calls_json(const std::vector<repos::ToolCall>& calls);

}  // namespace hadrel::agent_core
