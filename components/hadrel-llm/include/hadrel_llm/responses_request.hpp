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

class ChatWireMemo;

// The body with, when the run's memo wrote them, its input items and its tool
// list as text: `body` then holds an empty "input" or "tools" array that the
// text stands for.
struct ResponsesBody {
  nlohmann::json body;
  std::optional<std::string> input_text;
  std::optional<std::string> tools_text;
};
// The body of convert_responses_request; with a memo, the messages and tools
// that did not change since the run's previous request are not converted
// again (a body that declares tools between its items is written afresh).
UpstreamResult<ResponsesBody> build_responses_body(std::string_view model, const std::vector<LlmMessage>& messages,
                                                   const std::vector<LlmToolDef>& tools,
                                                   const ResponsesRequestOptions& options, ChatWireMemo* memo);
// The compact JSON text sent as the request body.
std::string responses_body_text(const ResponsesBody& built);

// Removes "prompt_cache_key", "parallel_tool_calls" and "instructions" from an object body.
void strip_responses_optional_keys(nlohmann::json& body);

}  // namespace hadrel::llm
