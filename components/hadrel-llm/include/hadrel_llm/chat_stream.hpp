// One model call over the Chat Completions protocol: the request with its
// one-shot retry without "stream_options", and the reading of the streamed
// answer under its refusal rules (no finish reason, output after it, changed
// tool-call identities, tool calls cut off by a length or filter stop).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_llm/http_attempt.hpp>
#include <hadrel_llm/llm_client.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_llm/think_tags.hpp>
#include <hadrel_llm/tool_call_slots.hpp>
#include <hadrel_llm/tool_markup_filter.hpp>
#include <hadrel_llm/upstream_error.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::llm {

// The state of one streamed Chat answer; owned by the call.
struct ChatStreamState {
  std::string reasoning_scope;
  std::optional<std::string> request_id;
  std::string content;
  std::string reasoning;
  nlohmann::json reasoning_details = nlohmann::json::array();
  ToolCallSlotMap slots;
  ThinkTagSplitter splitter;
  ToolMarkupFilter filter;
  std::optional<std::string> finish_reason;
  std::optional<LlmUsage> usage;
  // Set by "[DONE]": nothing more is read.
  bool done = false;
};

ChatStreamState chat_stream_start(const Provider& provider, std::optional<std::string> request_id);

// Handles one server-sent event of the answer.
UpstreamResult<void> chat_stream_event(ChatStreamState& state, const std::optional<std::string>& event_name,
                                       const std::string& data, const LlmEventSink& on_event);

// The end-of-stream rule: refusals, text and markup flush, tool calls, Finished.
UpstreamResult<LlmCompletion> chat_stream_finish(ChatStreamState& state, const LlmEventSink& on_event);

// The whole call (the Chat Completions runner of the model-call entry).
// Blocks the calling thread; cancel through the call's token.
UpstreamResult<LlmCompletion> chat_completions_request_stream(const ProtocolCall& call);

// The message of a non-2xx Chat answer: the payload's error message, else the
// body cut after at most 800 bytes at a character boundary, else a fixed text.
std::string chat_error_message(std::uint16_t status, std::string_view body, std::string_view provider_name);

}  // namespace hadrel::llm
