// The texts written into the tool_calls, attachments and run_hints columns,
// under the names the repositories writing messages and scheduled tasks use.
#pragma once

#include <hadrel_repos/message_json_columns.hpp>
#include <hadrel_repos/run_hints.hpp>

#include <string>
#include <vector>

namespace hadrel::repos {

inline std::string encode_tool_calls_json(const std::vector<ToolCall>& calls) { return tool_calls_to_json(calls); }
inline std::string encode_attachments_json(const std::vector<Attachment>& attachments) {
  return attachments_to_json(attachments);
}
inline std::string encode_run_hints_json(const RunHints& hints) { return run_hints_to_json(hints); }

}  // namespace hadrel::repos
