// The JSON texts stored in the tool_calls, attachments and run_hints columns
// of messages (run hints also in scheduled_tasks): compact, object members in
// the fixed stored order, maps of arbitrary keys in ascending key order.
// They write into memory and cannot fail; text that is not valid UTF-8 is
// written with U+FFFD in its place.
#pragma once

#include <hadrel_repos/message_documents.hpp>

#include <string>
#include <vector>

namespace hadrel::repos {

// An array; "providerData" first and only when present, then id, name, arguments.
std::string encode_tool_calls_json(const std::vector<ToolCall>& calls);
// An array of {path, name, kind, size[, originalPath]}.
std::string encode_attachments_json(const std::vector<Attachment>& attachments);
// One object: showcase and requiresVision only when present, workflowTemplate
// null when absent, the lists and flags always, the other hints only when present.
std::string encode_run_hints_json(const RunHints& hints);

}  // namespace hadrel::repos
