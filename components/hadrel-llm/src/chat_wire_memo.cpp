#include <hadrel_llm/chat_wire_memo.hpp>

namespace hadrel::llm {

UpstreamResult<void> ChatWireMemo::append(std::size_t index, const LlmMessage& message, const std::string& scope,
                                          std::string& out, const Writer& write) {
  std::lock_guard lock(mutex_);
  if (index >= entries_.size()) entries_.resize(index + 1);
  Entry& entry = entries_[index];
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

}  // namespace hadrel::llm
