#include <hadrel_llm/chat_wire_memo.hpp>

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

}  // namespace hadrel::llm
