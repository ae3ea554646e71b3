// Reading an Anthropic Messages event stream under its strict event order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <hadrel_llm/attempt_usage.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_llm/upstream_error.hpp>

namespace hadrel::llm {

struct AnthropicBlock {
  std::string type;
  std::string id;
  std::string name;
  nlohmann::json start_input = nlohmann::json::object();
  nlohmann::json block = nlohmann::json::object();
  std::string input_json;
  bool stopped = false;
};

struct AnthropicStreamState {
  bool message_started = false;
  bool message_stopped = false;
  std::optional<std::string> stop_reason;
  std::string visible_text;
  AnthropicUsageAccumulator usage;
  std::map<std::uint64_t, AnthropicBlock> blocks;
  std::string replay_scope;
  std::optional<std::string> request_id;  // of the response, for error events
};

AnthropicStreamState anthropic_stream_start(const Provider& provider, std::optional<std::string> request_id);

UpstreamResult<void> anthropic_stream_event(AnthropicStreamState& state, const std::optional<std::string>& event_name,
                                            const std::string& data, LlmEventSink& on_event);

UpstreamResult<LlmCompletion> anthropic_stream_finish(AnthropicStreamState& state, LlmEventSink& on_event);

}  // namespace hadrel::llm
