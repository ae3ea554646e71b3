// Anthropic Messages event streams used by the stream and client tests.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <fake_llm_server.hpp>

namespace fake_llm = tolvane::testing::fake_llm;

namespace hadrel::llm::anthropic_transcripts {

using nlohmann::json;
using fake_llm::sse_frame;

inline std::string message_start(json usage = json{{"input_tokens", 10}, {"output_tokens", 1}}) {
  return sse_frame("message_start", {{"type", "message_start"},
                                     {"message", {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"},
                                                  {"model", "claude-x"}, {"usage", usage}}}});
}
inline std::string block_start(int index, json block) {
  return sse_frame("content_block_start", {{"type", "content_block_start"}, {"index", index}, {"content_block", block}});
}
inline std::string block_delta(int index, json delta) {
  return sse_frame("content_block_delta", {{"type", "content_block_delta"}, {"index", index}, {"delta", delta}});
}
inline std::string block_stop(int index) {
  return sse_frame("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
}
inline std::string message_delta(std::string stop_reason, json usage = json{{"output_tokens", 5}}) {
  return sse_frame("message_delta",
                   {{"type", "message_delta"}, {"delta", {{"stop_reason", stop_reason}}}, {"usage", usage}});
}
inline std::string message_stop() { return sse_frame("message_stop", {{"type", "message_stop"}}); }
inline std::string ping() { return sse_frame("ping", {{"type", "ping"}}); }

// Thinking, text in several deltas, and a tool call whose arguments arrive in fragments.
inline std::vector<std::string> thinking_text_and_tool_call() {
  return {message_start(json{{"input_tokens", 10}, {"cache_read_input_tokens", 90}, {"output_tokens", 1}}),
          ping(),
          block_start(0, {{"type", "thinking"}, {"thinking", ""}}),
          block_delta(0, {{"type", "thinking_delta"}, {"thinking", "let me "}}),
          block_delta(0, {{"type", "thinking_delta"}, {"thinking", "think"}}),
          block_delta(0, {{"type", "signature_delta"}, {"signature", "sig-1"}}),
          block_stop(0),
          block_start(1, {{"type", "text"}, {"text", ""}}),
          block_delta(1, {{"type", "text_delta"}, {"text", "Hel"}}),
          block_delta(1, {{"type", "text_delta"}, {"text", "lo"}}),
          block_stop(1),
          block_start(2, {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "read"}, {"input", json::object()}}),
          block_delta(2, {{"type", "input_json_delta"}, {"partial_json", "{\"pa"}}),
          block_delta(2, {{"type", "input_json_delta"}, {"partial_json", "th\": \"a\"}"}}),
          block_stop(2),
          message_delta("tool_use"),
          message_stop()};
}

inline std::vector<std::string> plain_text(std::string text) {
  return {message_start(), block_start(0, {{"type", "text"}, {"text", ""}}),
          block_delta(0, {{"type", "text_delta"}, {"text", text}}), block_stop(0), message_delta("end_turn"),
          message_stop()};
}

}  // namespace hadrel::llm::anthropic_transcripts
