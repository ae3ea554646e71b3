// A run's request texts as written on the wire, kept between its requests:
// each turn's body repeats the whole history and the whole tool list, so only
// what changed is converted and written again. It first kept Chat messages
// (hence its name) and keeps, per wire protocol, each message's text (the
// Chat message object, the Responses input items, the Anthropic content
// blocks) and the tool list. Message entries are matched by position and
// reused only while the message and scope equal those they were written from,
// the tool list only while the tools equal those it was written from, so a body
// is the one written afresh. Safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <hadrel_llm/history_repair.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_llm/upstream_error.hpp>

namespace hadrel::llm {

class ChatWireMemo {
 public:
  enum class Wire : std::uint8_t { chat = 0, responses = 1, anthropic = 2 };
  using Writer = std::function<UpstreamResult<std::string>()>;
  using ToolsWriter = std::function<std::string()>;

  // Appends the text kept at `index` of `wire` for this message and scope, or
  // the one `write` gives (kept for next time); a failure is passed on and not kept.
  UpstreamResult<void> append(Wire wire, std::size_t index, const LlmMessage& message, const std::string& scope,
                              std::string& out, const Writer& write);
  // Appends the tool list text kept for `wire`, or the one `write` gives (kept).
  void append_tools(Wire wire, const std::vector<LlmToolDef>& tools, std::string& out, const ToolsWriter& write);
  // Appends the merged system message written for these joined system texts,
  // or the one `write` gives (kept while the joined texts stay the same).
  void append_system(Wire wire, const std::string& joined, std::string& out, const ToolsWriter& write);
  // True when every tool call of the history has a JSON object as arguments
  // (nothing to repair). Each position keeps the arguments it was judged on,
  // so a call's arguments are parsed once rather than on every request.
  bool tool_calls_are_objects(std::span<const LlmMessage> history);

 private:
  struct Entry {
    LlmMessage message;
    std::string scope;
    std::string text;
    bool written = false;
  };
  struct Tools {
    std::vector<LlmToolDef> tools;
    std::string text;
    bool written = false;
  };
  struct System {
    std::string joined;
    std::string text;
    bool written = false;
  };
  // The arguments of one message's calls and whether all of them are objects
  // (an empty list is).
  struct CallCheck {
    std::vector<std::string> arguments;
    bool objects = true;
  };
  std::mutex mutex_;
  std::array<std::vector<Entry>, 3> entries_;
  std::array<Tools, 3> tools_;
  std::array<System, 3> systems_;
  std::vector<CallCheck> call_checks_;
};

// normalize_tool_history, with the check that nothing needs repair kept in the
// run's memo when there is one.
ToolHistory normalize_kept_tool_history(std::span<const LlmMessage> messages, ChatWireMemo* memo);

}  // namespace hadrel::llm
