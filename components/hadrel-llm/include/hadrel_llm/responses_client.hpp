// One model call over the Responses protocol: lifted instructions, a prompt
// cache key, and one-shot retries that drop optional features an endpoint
// rejects (remembered per endpoint for the life of the process).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_llm/llm_client.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_llm/responses_request.hpp>
#include <hadrel_llm/upstream_error.hpp>

namespace hadrel::llm {

inline constexpr const char* kResponsesLiftInstructionsEnv = "HADREL_RESPONSES_LIFT_INSTRUCTIONS";

// The request switches of a conversation: instructions lifted from the leading
// system messages, their cache key, and parallel tool calls when tools are sent.
ResponsesRequestOptions responses_request_options(const std::vector<LlmMessage>& messages,
                                                  const std::vector<LlmToolDef>& tools,
                                                  const std::optional<nlohmann::json>& provider_options);

// "hadrel:" and the 64-bit FNV-1a hash of the text as 16 lower-case hex digits.
std::string responses_prompt_cache_key(std::string_view instructions);

// False when HADREL_RESPONSES_LIFT_INSTRUCTIONS says "0", "no", "off" or "false".
bool responses_lift_instructions_enabled();

// Port of the model gateway: for the maker's own provider, the Responses
// endpoint to use instead of one built from the base URL. Set once per process;
// false when a hook was set already.
using GatewayResponsesUrlHook = std::function<std::optional<std::string>(const Provider&)>;
bool set_gateway_responses_url_hook(GatewayResponsesUrlHook hook);

// Membership of the two per-endpoint memories (for diagnostics and tests).
bool responses_extras_unsupported(const Provider& provider);
bool responses_additional_tools_unsupported(const Provider& provider);

// The whole call (the Responses runner of the model-call entry). Blocks the
// calling thread; cancel through the call's token.
UpstreamResult<LlmCompletion> responses_request_stream(const ProtocolCall& call);

}  // namespace hadrel::llm
