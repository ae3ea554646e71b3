// The heuristic token estimate of a whole model request, for context
// budgets before a request is sent: the request written as one compact JSON
// text (messages without their image parts, then the tool definitions) and
// estimated at 3.5 characters per token (1.5 for CJK). Pure; thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include <hadrel_llm/llm_types.hpp>

namespace hadrel::agent_core {

std::uint64_t estimate_request_tokens(const std::vector<llm::LlmMessage>& messages,
                                      const std::vector<llm::LlmToolDef>& tools);

}  // namespace hadrel::agent_core
