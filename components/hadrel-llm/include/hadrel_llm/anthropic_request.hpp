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

UpstreamResult<nlohmann::json> anthropic_messages_request(const Provider& provider,
                                                          const std::vector<LlmMessage>& messages,
                                                          const std::vector<LlmToolDef>& tools,
                                                          const std::optional<nlohmann::json>& options);

// Text and image blocks of one message.
UpstreamResult<std::vector<nlohmann::json>> anthropic_content_blocks(const LlmMessage& message);

// "<trimmed base URL without trailing '/'>|<model>".
std::string anthropic_replay_scope(const Provider& provider);

// A copy of the extras with "projectedText" set when they are Anthropic extras.
std::optional<nlohmann::json> set_anthropic_projected_text(const std::optional<nlohmann::json>& extras,
                                                           std::string_view text);

}  // namespace hadrel::llm
