// Scripted replies of the loopback provider in the Chat Completions wire
// format: text sent in deltas, reasoning, tool calls whose arguments arrive in
// fragments, HTTP errors, stalls and streams cut off before their end. Each
// SSE event is its own body chunk, so the client reads them as they come.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_llm_server.hpp"

namespace tolvane::testing::fake_llm {

// The path a Chat Completions provider with base URL `<server>/v1` is called on.
inline constexpr const char* kChatPath = "/v1/chat/completions";

inline std::string chat_chunk(const nlohmann::json& delta, const nlohmann::json& finish_reason = nullptr) {
  const nlohmann::json body{
      {"id", "chatcmpl-1"},
      {"object", "chat.completion.chunk"},
      {"choices", nlohmann::json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
  return sse_frame("", body);
}

inline std::string chat_text_chunk(const std::string& text) { return chat_chunk({{"content", text}}); }
inline std::string chat_reasoning_chunk(const std::string& text) { return chat_chunk({{"reasoning_content", text}}); }

// The first item of a tool call: its id and name, with no arguments yet.
inline std::string chat_tool_call_start(int index, const std::string& id, const std::string& name) {
  return chat_chunk({{"tool_calls", nlohmann::json::array({{{"index", index},
                                                            {"id", id},
                                                            {"type", "function"},
                                                            {"function", {{"name", name}, {"arguments", ""}}}}})}});
}

inline std::string chat_tool_call_fragment(int index, const std::string& fragment) {
  return chat_chunk(
      {{"tool_calls", nlohmann::json::array({{{"index", index}, {"function", {{"arguments", fragment}}}}})}});
}

// The last event with the finish reason and usage, then the end marker.
inline std::string chat_finish(const std::string& finish_reason = "stop", int prompt_tokens = 10,
                               int completion_tokens = 5) {
  const nlohmann::json last{
      {"id", "chatcmpl-1"},
      {"object", "chat.completion.chunk"},
      {"choices", nlohmann::json::array(
                      {{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", finish_reason}}})},
      {"usage", {{"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}}}};
  return sse_frame("", last) + "data: [DONE]\n\n";
}

// A whole answer: the text in the given deltas, then the finish.
inline FakeReply chat_text_reply(const std::vector<std::string>& deltas, const std::string& finish_reason = "stop") {
  FakeReply reply;
  for (const auto& d : deltas) reply.chunks.push_back(chat_text_chunk(d));
  reply.chunks.push_back(chat_finish(finish_reason));
  return reply;
}

// Optional text deltas, then one tool call whose arguments come in `fragments`.
inline FakeReply chat_tool_call_reply(const std::vector<std::string>& text_deltas, const std::string& id,
                                      const std::string& name, const std::vector<std::string>& fragments) {
  FakeReply reply;
  for (const auto& d : text_deltas) reply.chunks.push_back(chat_text_chunk(d));
  reply.chunks.push_back(chat_tool_call_start(0, id, name));
  for (const auto& f : fragments) reply.chunks.push_back(chat_tool_call_fragment(0, f));
  reply.chunks.push_back(chat_finish("tool_calls"));
  return reply;
}

// The deltas and then the end of the body, without a finish reason.
inline FakeReply chat_truncated_reply(const std::vector<std::string>& deltas) {
  FakeReply reply;
  for (const auto& d : deltas) reply.chunks.push_back(chat_text_chunk(d));
  return reply;
}

// The deltas, then the connection held open with keep-alive comments only.
inline FakeReply chat_stalled_reply(const std::vector<std::string>& deltas) {
  FakeReply reply = chat_truncated_reply(deltas);
  reply.stall = true;
  return reply;
}

// An error answer with a JSON body {"error":{"message","type"}} and optional headers.
inline FakeReply http_error_reply(int status, const std::string& message, const std::string& type = "api_error",
                                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.headers = std::move(headers);
  reply.chunks = {nlohmann::json{{"error", {{"message", message}, {"type", type}}}}.dump()};
  return reply;
}

}  // namespace tolvane::testing::fake_llm
