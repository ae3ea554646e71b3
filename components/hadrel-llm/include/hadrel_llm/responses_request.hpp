// The body of a Responses call: input items (assistant turns as output items,
// one item per function call and result), tool declarations (a tool brought in
// by a tool call is declared right after that call's result) and clamped
// sampling settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_llm/llm_types.hpp>
#include <hadrel_llm/upstream_error.hpp>

namespace hadrel::llm {

// Top-level switches computed by the Responses client for one body.
struct ResponsesRequestOptions {
  std::optional<std::string> instructions;
  // The leading system messages went into "instructions" and are left out of "input".
  bool lift = false;
  std::optional<std::string> prompt_cache_key;
  std::optional<bool> parallel_tool_calls;
  std::optional<nlohmann::json> provider_options;
};

// Pure conversion; fails with one of the conversion messages of the Chat body.
UpstreamResult<nlohmann::json> convert_responses_request(std::string_view model,
                                                         const std::vector<LlmMessage>& messages,
                                                         const std::vector<LlmToolDef>& tools,
                                                         const ResponsesRequestOptions& options);

// Removes "prompt_cache_key", "parallel_tool_calls" and "instructions" from an object body.
void strip_responses_optional_keys(nlohmann::json& body);

}  // namespace hadrel::llm
