// The same scripted answers in each of the three wire formats the LLM client
// speaks (Chat Completions, Responses, Anthropic Messages): a text answer, one
// tool call, and a stream that stalls after its first text. A provider with
// base URL `<server>/<wire>/v1` is called on `wire_path(wire)`.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_llm_scripts.hpp"
#include "fake_llm_server.hpp"

namespace tolvane::testing::fake_llm {

enum class Wire { chat, responses, anthropic };

inline const std::vector<Wire>& all_wires() {
  static const std::vector<Wire> wires{Wire::chat, Wire::responses, Wire::anthropic};
  return wires;
}

// The provider's `apiStyle`.
inline std::string wire_style(Wire wire) {
  switch (wire) {
    case Wire::chat: return "chat";
    case Wire::responses: return "responses";
    case Wire::anthropic: return "anthropic";
  }
  return "chat";
}

inline std::string wire_base(Wire wire) { return "/" + wire_style(wire) + "/v1"; }

inline std::string wire_path(Wire wire) {
  switch (wire) {
    case Wire::chat: return wire_base(wire) + "/chat/completions";
    case Wire::responses: return wire_base(wire) + "/responses";
    case Wire::anthropic: return wire_base(wire) + "/messages";
  }
  return {};
}

namespace wire_detail {

inline std::string responses_frame(const std::string& type, nlohmann::json data) {
  data["type"] = type;
  return sse_frame(type, data);
}

inline std::string responses_completed(nlohmann::json output = nlohmann::json::array()) {
  return responses_frame("response.completed",
                         {{"response", {{"status", "completed"},
                                        {"output", std::move(output)},
                                        {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}}});
}

inline std::string anthropic_event(const std::string& type, nlohmann::json data) {
  data["type"] = type;
  return sse_frame(type, data);
}

inline std::string anthropic_start() {
  return anthropic_event("message_start", {{"message", {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"},
                                                        {"model", "fake-model"},
                                                        {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}});
}

inline std::vector<std::string> anthropic_text_blocks(int index, const std::vector<std::string>& deltas) {
  std::vector<std::string> out{
      anthropic_event("content_block_start", {{"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}})};
  for (const auto& d : deltas) {
    out.push_back(anthropic_event("content_block_delta",
                                  {{"index", index}, {"delta", {{"type", "text_delta"}, {"text", d}}}}));
  }
  return out;
}

inline std::vector<std::string> anthropic_end(const std::string& stop_reason) {
  return {anthropic_event("message_delta", {{"delta", {{"stop_reason", stop_reason}}}, {"usage", {{"output_tokens", 5}}}}),
          anthropic_event("message_stop", nlohmann::json::object())};
}

}  // namespace wire_detail

inline FakeReply wire_text_reply(Wire wire, const std::vector<std::string>& deltas) {
  namespace d = wire_detail;
  if (wire == Wire::chat) return chat_text_reply(deltas);
  FakeReply reply;
  if (wire == Wire::responses) {
    std::string text;
    for (const auto& delta : deltas) {
      reply.chunks.push_back(d::responses_frame("response.output_text.delta", {{"output_index", 0}, {"delta", delta}}));
      text += delta;
    }
    reply.chunks.push_back(d::responses_completed(nlohmann::json::array(
        {{{"type", "message"}, {"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", text}}}}}})));
    return reply;
  }
  reply.chunks.push_back(d::anthropic_start());
  for (auto& c : d::anthropic_text_blocks(0, deltas)) reply.chunks.push_back(std::move(c));
  reply.chunks.push_back(d::anthropic_event("content_block_stop", {{"index", 0}}));
  for (auto& c : d::anthropic_end("end_turn")) reply.chunks.push_back(std::move(c));
  return reply;
}

// One tool call with its arguments (a JSON object), sent in two fragments.
inline FakeReply wire_tool_call_reply(Wire wire, const std::string& call_id, const std::string& name,
                                      const nlohmann::json& arguments) {
  namespace d = wire_detail;
  const std::string args = arguments.dump();
  const std::string first = args.substr(0, args.size() / 2);
  const std::string second = args.substr(args.size() / 2);
  if (wire == Wire::chat) {
    FakeReply reply;
    reply.chunks = {chat_tool_call_start(0, call_id, name), chat_tool_call_fragment(0, first),
                    chat_tool_call_fragment(0, second), chat_finish("tool_calls")};
    return reply;
  }
  FakeReply reply;
  if (wire == Wire::responses) {
    const nlohmann::json item{{"type", "function_call"}, {"id", "fc_" + call_id}, {"call_id", call_id},
                              {"name", name}, {"arguments", ""}};
    nlohmann::json done = item;
    done["arguments"] = args;
    done["status"] = "completed";
    reply.chunks = {
        d::responses_frame("response.output_item.added", {{"output_index", 0}, {"item", item}}),
        d::responses_frame("response.function_call_arguments.delta",
                           {{"output_index", 0}, {"item_id", "fc_" + call_id}, {"delta", first}}),
        d::responses_frame("response.function_call_arguments.delta",
                           {{"output_index", 0}, {"item_id", "fc_" + call_id}, {"delta", second}}),
        d::responses_frame("response.output_item.done", {{"output_index", 0}, {"item", done}}),
        d::responses_completed(nlohmann::json::array({done}))};
    return reply;
  }
  reply.chunks = {
      d::anthropic_start(),
      d::anthropic_event("content_block_start",
                         {{"index", 0},
                          {"content_block",
                           {{"type", "tool_use"}, {"id", call_id}, {"name", name}, {"input", nlohmann::json::object()}}}}),
      d::anthropic_event("content_block_delta",
                         {{"index", 0}, {"delta", {{"type", "input_json_delta"}, {"partial_json", first}}}}),
      d::anthropic_event("content_block_delta",
                         {{"index", 0}, {"delta", {{"type", "input_json_delta"}, {"partial_json", second}}}}),
      d::anthropic_event("content_block_stop", {{"index", 0}})};
  for (auto& c : d::anthropic_end("tool_use")) reply.chunks.push_back(std::move(c));
  return reply;
}

// The first text deltas, then the connection is held open without an end.
inline FakeReply wire_stalled_reply(Wire wire, const std::vector<std::string>& deltas) {
  namespace d = wire_detail;
  if (wire == Wire::chat) return chat_stalled_reply(deltas);
  FakeReply reply;
  if (wire == Wire::responses) {
    for (const auto& delta : deltas) {
      reply.chunks.push_back(d::responses_frame("response.output_text.delta", {{"output_index", 0}, {"delta", delta}}));
    }
  } else {
    reply.chunks.push_back(d::anthropic_start());
    for (auto& c : d::anthropic_text_blocks(0, deltas)) reply.chunks.push_back(std::move(c));
  }
  reply.stall = true;
  return reply;
}

}  // namespace tolvane::testing::fake_llm
