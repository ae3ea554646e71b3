#include <hadrel_agent_core/prompt/request_token_memo.hpp>

#include <hadrel_agent_core/context/session_context.hpp>

namespace hadrel::agent_core {

RequestTokenMemo::MessageEntry& RequestTokenMemo::message_entry(std::size_t index, const llm::LlmMessage& message) {
  if (index >= messages_.size()) messages_.resize(index + 1);
  MessageEntry& entry = messages_[index];
  if (!(entry.message == message)) entry = MessageEntry{message, std::nullopt, std::nullopt};
  return entry;
}

RequestTokenMemo::ToolEntry& RequestTokenMemo::tool_entry(std::size_t index, const llm::LlmToolDef& tool) {
  if (index >= tools_.size()) tools_.resize(index + 1);
  ToolEntry& entry = tools_[index];
  if (!(entry.tool == tool)) entry = ToolEntry{tool, std::nullopt, std::nullopt};
  return entry;
}

std::uint64_t RequestTokenMemo::estimate_request_tokens(const std::vector<llm::LlmMessage>& messages,
                                                        const std::vector<llm::LlmToolDef>& tools) {
  std::lock_guard lock(mutex_);
  RequestTokenTally message_sum;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    MessageEntry& entry = message_entry(i, messages[i]);
    if (!entry.request) entry.request = request_message_tally(messages[i]);
    message_sum += *entry.request;
  }
  RequestTokenTally tool_sum;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    ToolEntry& entry = tool_entry(i, tools[i]);
    if (!entry.request) entry.request = request_tool_tally(tools[i]);
    tool_sum += *entry.request;
  }
  return estimate_request_tokens_from(messages.size(), message_sum, tools.size(), tool_sum);
}

std::vector<MessageUsageTokens> RequestTokenMemo::message_usage(const std::vector<llm::LlmMessage>& messages) {
  std::lock_guard lock(mutex_);
  std::vector<MessageUsageTokens> out;
  out.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    MessageEntry& entry = message_entry(i, messages[i]);
    if (!entry.usage) entry.usage = message_usage_tokens(messages[i]);
    out.push_back(*entry.usage);
  }
  return out;
}

std::vector<std::uint64_t> RequestTokenMemo::tool_definitions(const std::vector<llm::LlmToolDef>& tools) {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> out;
  out.reserve(tools.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    ToolEntry& entry = tool_entry(i, tools[i]);
    if (!entry.definition) entry.definition = tool_definition_tokens(tools[i]);
    out.push_back(*entry.definition);
  }
  return out;
}

std::vector<std::uint64_t> RequestTokenMemo::history_text_tokens(const std::vector<repos::MessageRecord>& history) {
  std::lock_guard lock(mutex_);
  if (texts_.size() > history.size()) texts_.resize(history.size());
  std::vector<std::uint64_t> out;
  out.reserve(history.size());
  for (std::size_t i = 0; i < history.size(); ++i) {
    const std::string& text = history[i].content;
    if (i >= texts_.size()) texts_.push_back(TextEntry{text, estimate_text_tokens(text)});
    if (texts_[i].text != text) texts_[i] = TextEntry{text, estimate_text_tokens(text)};
    out.push_back(texts_[i].tokens);
  }
  return out;
}

}  // namespace hadrel::agent_core
