#include <hadrel_llm/chat_wire_memo.hpp>

#include <algorithm>

namespace hadrel::llm {

UpstreamResult<void> ChatWireMemo::append(Wire wire, std::size_t index, const LlmMessage& message,
                                          const std::string& scope, std::string& out, const Writer& write) {
  std::lock_guard lock(mutex_);
  auto& entries = entries_[static_cast<std::size_t>(wire)];
  if (index >= entries.size()) entries.resize(index + 1);
  Entry& entry = entries[index];
  if (!entry.written || entry.scope != scope || !(entry.message == message)) {
    auto text = write();
    if (!text) {
      entry = Entry{};
      return std::unexpected(std::move(text.error()));
    }
    entry = Entry{message, scope, std::move(*text), true};
  }
  out += entry.text;
  return {};
}

void ChatWireMemo::append_tools(Wire wire, const std::vector<LlmToolDef>& tools, std::string& out,
                                const ToolsWriter& write) {
  std::lock_guard lock(mutex_);
  Tools& kept = tools_[static_cast<std::size_t>(wire)];
  if (!kept.written || kept.tools != tools) kept = Tools{tools, write(), true};
  out += kept.text;
}

void ChatWireMemo::append_system(Wire wire, const std::string& joined, std::string& out, const ToolsWriter& write) {
  std::lock_guard lock(mutex_);
  System& kept = systems_[static_cast<std::size_t>(wire)];
  if (!kept.written || kept.joined != joined) kept = System{joined, write(), true};
  out += kept.text;
}

bool ChatWireMemo::tool_calls_are_objects(std::span<const LlmMessage> history) {
  std::lock_guard lock(mutex_);
  if (call_checks_.size() < history.size()) call_checks_.resize(history.size());
  for (std::size_t i = 0; i < history.size(); ++i) {
    const LlmMessage& message = history[i];
    if (message.role != "assistant" || !message.tool_calls) continue;
    const auto& calls = *message.tool_calls;
    CallCheck& check = call_checks_[i];
    const bool same = std::equal(check.arguments.begin(), check.arguments.end(), calls.begin(), calls.end(),
                                 [](const std::string& kept, const LlmMessageToolCall& call) {
                                   return kept == call.arguments;
                                 });
    if (!same) {
      check.arguments.clear();
      check.objects = true;
      for (const auto& call : calls) {
        check.arguments.push_back(call.arguments);
        if (check.objects && !is_json_object_text(call.arguments)) check.objects = false;
      }
    }
    if (!check.objects) return false;
  }
  return true;
}

ToolHistory normalize_kept_tool_history(std::span<const LlmMessage> messages, ChatWireMemo* memo) {
  if (memo != nullptr && memo->tool_calls_are_objects(messages)) return ToolHistory(messages);
  return normalize_tool_history(messages);
}

}  // namespace hadrel::llm
