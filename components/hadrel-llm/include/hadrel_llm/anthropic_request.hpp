// The Anthropic Messages request body and the replay of stored turns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_llm/llm_types.hpp>
#include <hadrel_llm/upstream_error.hpp>

namespace hadrel::llm {

class ChatWireMemo;

UpstreamResult<nlohmann::json> anthropic_messages_request(const Provider& provider,
                                                          const std::vector<LlmMessage>& messages,
                                                          const std::vector<LlmToolDef>& tools,
                                                          const std::optional<nlohmann::json>& options);

// The body with, when the run's memo wrote them, its messages, system blocks
// and tool list as text: `body` then holds an empty "messages", "system" or
// "tools" array that the text stands for.
struct AnthropicBody {
  nlohmann::json body;
  std::optional<std::string> messages_text;
  std::optional<std::string> system_text;
  std::optional<std::string> tools_text;
};
// The body of anthropic_messages_request; with a memo, the messages and tools
// that did not change since the run's previous request are not converted again.
UpstreamResult<AnthropicBody> build_anthropic_body(const Provider& provider, const std::vector<LlmMessage>& messages,
                                                   const std::vector<LlmToolDef>& tools,
                                                   const std::optional<nlohmann::json>& options, ChatWireMemo* memo);
// The compact JSON text sent as the request body.
std::string anthropic_body_text(const AnthropicBody& built);

// Text and image blocks of one message.
UpstreamResult<std::vector<nlohmann::json>> anthropic_content_blocks(const LlmMessage& message);

// "<trimmed base URL without trailing '/'>|<model>".
std::string anthropic_replay_scope(const Provider& provider);

// A copy of the extras with "projectedText" set when they are Anthropic extras.
std::optional<nlohmann::json> set_anthropic_projected_text(const std::optional<nlohmann::json>& extras,
                                                           std::string_view text);

}  // namespace hadrel::llm
