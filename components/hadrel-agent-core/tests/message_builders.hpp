// Stored messages for the context tests, built in a line each.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <hadrel_repos/message_record.hpp>

namespace hadrel::agent_core::test_support {

inline repos::MessageRecord user_message(std::string content, std::string id = "u") {
  repos::MessageRecord m;
  m.id = std::move(id);
  m.role = "user";
  m.content = std::move(content);
  return m;
}

inline repos::MessageRecord assistant_text(std::string content) {
  repos::MessageRecord m;
  m.role = "assistant";
  m.content = std::move(content);
  return m;
}

struct Call {
  std::string id;
  std::string name;
  std::string arguments = "{}";
};

inline repos::MessageRecord assistant_calls(std::vector<Call> calls, std::string content = "") {
  repos::MessageRecord m;
  m.role = "assistant";
  m.content = std::move(content);
  m.tool_calls.emplace();
  for (auto& call : calls) m.tool_calls->push_back(repos::ToolCall{call.id, call.name, call.arguments, std::nullopt});
  return m;
}

inline repos::MessageRecord tool_message(std::string call_id, std::string content,
                                         std::optional<bool> is_error = false) {
  repos::MessageRecord m;
  m.role = "tool";
  m.tool_call_id = std::move(call_id);
  m.content = std::move(content);
  m.tool_is_error = is_error;
  return m;
}

inline repos::MessageRecord system_message(std::string content) {
  repos::MessageRecord m;
  m.role = "system";
  m.content = std::move(content);
  return m;
}

}  // namespace hadrel::agent_core::test_support
