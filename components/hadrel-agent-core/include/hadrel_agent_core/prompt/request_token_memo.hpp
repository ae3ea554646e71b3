// The counts behind a run's request estimates, kept per message and per tool
// so that each turn counts only what changed since the previous request: the
// request estimate, the context-usage measures and the history's text
// estimates all walk every character of a history that mostly stays as it was.
// Entries are matched by position and reused only while the value at that
// position is equal to the one counted, so the results are those of counting
// afresh. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <hadrel_llm/llm_types.hpp>
#include <hadrel_repos/message_record.hpp>

namespace hadrel::agent_core {

// Characters of the request's JSON text: CJK and the others.
struct RequestTokenTally {
  std::uint64_t cjk = 0;
  std::uint64_t other = 0;
  RequestTokenTally& operator+=(const RequestTokenTally& more) {
    cjk += more.cjk;
    other += more.other;
    return *this;
  }
  bool operator==(const RequestTokenTally&) const = default;
};

// One message's or tool's share of the request's JSON text.
RequestTokenTally request_message_tally(const llm::LlmMessage& message);
RequestTokenTally request_tool_tally(const llm::LlmToolDef& tool);
// The request estimate from the summed shares and the list sizes.
std::uint64_t estimate_request_tokens_from(std::size_t message_count, RequestTokenTally messages,
                                           std::size_t tool_count, RequestTokenTally tools);

// A message's share of the context usage: its content (with text parts and
// images) and its tool calls.
struct MessageUsageTokens {
  std::uint64_t content = 0;
  std::uint64_t calls = 0;
};
MessageUsageTokens message_usage_tokens(const llm::LlmMessage& message);
// A tool definition as the usage measure renders it.
std::uint64_t tool_definition_tokens(const llm::LlmToolDef& tool);

class RequestTokenMemo {
 public:
  std::uint64_t estimate_request_tokens(const std::vector<llm::LlmMessage>& messages,
                                        const std::vector<llm::LlmToolDef>& tools);
  std::vector<MessageUsageTokens> message_usage(const std::vector<llm::LlmMessage>& messages);
  std::vector<std::uint64_t> tool_definitions(const std::vector<llm::LlmToolDef>& tools);
  // estimate_text_tokens of each message's content.
  std::vector<std::uint64_t> history_text_tokens(const std::vector<repos::MessageRecord>& history);

 private:
  struct MessageEntry {
    llm::LlmMessage message;
    std::optional<RequestTokenTally> request;
    std::optional<MessageUsageTokens> usage;
  };
  struct ToolEntry {
    llm::LlmToolDef tool;
    std::optional<RequestTokenTally> request;
    std::optional<std::uint64_t> definition;
  };
  struct TextEntry {
    std::string text;
    std::uint64_t tokens = 0;
  };
  MessageEntry& message_entry(std::size_t index, const llm::LlmMessage& message);
  ToolEntry& tool_entry(std::size_t index, const llm::LlmToolDef& tool);

  std::mutex mutex_;
  std::vector<MessageEntry> messages_;
  std::vector<ToolEntry> tools_;
  std::vector<TextEntry> texts_;
};

}  // namespace hadrel::agent_core
