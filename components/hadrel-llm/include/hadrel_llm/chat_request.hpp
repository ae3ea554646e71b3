// The Chat Completions request body, adapted to the dialects of
// OpenAI-compatible servers, and the provider preset lookup every protocol uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_llm/llm_types.hpp>
#include <hadrel_llm/upstream_error.hpp>
#include <hadrel_types/provider_presets.hpp>

namespace hadrel::llm {

// Hosts whose servers get their own treatment in the Chat body.
inline constexpr std::string_view kOpenAiApiHost = "api.openai.com";
inline constexpr std::string_view kOpenRouterApiHost = "openrouter.ai";

inline constexpr std::string_view kToolMessageMissingIdMessage = "tool 消息缺少 tool_call_id";
inline constexpr std::string_view kAssistantImageMessage = "assistant 历史不支持 input_image content part";
inline constexpr std::string_view kEmptyMultimodalMessage = "多模态消息 content 为空";

// The built-in preset of a provider (by URL first, then by preset id), or null.
// Presets live for the whole process.
const types::ProviderPreset* resolve_provider_preset(const Provider& provider);

// "<base URL without surrounding blanks and trailing '/'>|<model>": the endpoint
// and model that reasoning replayed on a later turn must match.
std::string chat_reasoning_scope(const Provider& provider);

// The Chat message objects of a conversation (history repaired first).
UpstreamResult<nlohmann::json> convert_chat_messages(const std::vector<LlmMessage>& messages);

// The whole body; stateless.
UpstreamResult<nlohmann::json> build_chat_completions_body(const Provider& provider,
                                                           const std::vector<LlmMessage>& messages,
                                                           const std::vector<LlmToolDef>& tools,
                                                           const std::optional<nlohmann::json>& options);

class ChatWireMemo;
struct EndpointFacts;

// The body with, when the run's memo wrote them, its messages and its tool list
// as text: `body` then holds an empty "messages" or "tools" array that the text
// stands for.
struct ChatBody {
  nlohmann::json body;
  std::optional<std::string> messages_text;
  std::optional<std::string> tools_text;
};
// The body of build_chat_completions_body; with a memo, the messages and tools
// that did not change since the run's previous request are not converted again.
// `endpoint`, when given, holds the provider's Chat endpoint facts already.
UpstreamResult<ChatBody> build_chat_body(const Provider& provider, const std::vector<LlmMessage>& messages,
                                         const std::vector<LlmToolDef>& tools,
                                         const std::optional<nlohmann::json>& options, ChatWireMemo* memo,
                                         const EndpointFacts* endpoint = nullptr);
// The compact JSON text sent as the request body.
std::string chat_body_text(const ChatBody& built);

}  // namespace hadrel::llm
