// Reading a Responses event stream: text, reasoning and tool-call fragments go
// to the caller as they arrive; the answer counts only with a sound terminal
// event, and a stream that ends without one is refused as truncated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <hadrel_llm/llm_types.hpp>
#include <hadrel_llm/responses_records.hpp>
#include <hadrel_llm/think_tags.hpp>
#include <hadrel_llm/tool_call_slots.hpp>
#include <hadrel_llm/tool_markup_filter.hpp>
#include <hadrel_llm/upstream_error.hpp>

namespace hadrel::llm {

inline constexpr const char* kResponsesAllowImplicitEofEnv = "HADREL_RESPONSES_ALLOW_IMPLICIT_EOF";

// The state of one streamed Responses answer; owned by the call.
struct ResponsesStreamState {
  std::string visible_text;
  bool text_delta_seen = false;
  bool reasoning_streamed = false;
  std::optional<std::string> pending_reasoning;
  std::map<std::optional<std::uint64_t>, std::size_t> reasoning_lengths;
  ToolCallSlotMap slots;
  ThinkTagSplitter splitter;
  ToolMarkupFilter filter;
  bool terminal_seen = false;
  bool truncated = false;
  std::optional<std::string> finish_reason;
  std::optional<LlmUsage> usage;
  std::vector<std::string> unrecognised_events;
  std::vector<std::string> unsupported_calls;
  std::optional<std::string> request_id;
  // Set by "[DONE]" or the terminal event: nothing more is read.
  bool done = false;
};

// Handles one server-sent event of the answer.
UpstreamResult<void> responses_stream_event(ResponsesStreamState& state, const std::optional<std::string>& event_name,
                                            const std::string& data, const LlmEventSink& on_event);

// The end-of-stream rule: the terminal-event check, flushes, tool calls, Finished.
UpstreamResult<LlmCompletion> responses_stream_finish(ResponsesStreamState& state, const LlmEventSink& on_event);

}  // namespace hadrel::llm
