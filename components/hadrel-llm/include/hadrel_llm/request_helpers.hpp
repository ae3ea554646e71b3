// Request pieces every wire protocol shares: the items of a message, the tool
// schema fix-up, credential headers and the caller's extra headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_llm/http_attempt.hpp>
#include <hadrel_llm/llm_types.hpp>

namespace hadrel::llm {

// Text, or an image URL with an optional detail level.
struct MessageContentItem {
  bool is_image = false;
  std::string text;  // the text, or the URL for an image
  std::optional<std::string> detail;
  bool operator==(const MessageContentItem&) const = default;
};

// The content text when present and non-empty, then the parts in order
// (text parts only when non-empty).
std::vector<MessageContentItem> message_content_items(const LlmMessage& message);

// Marks object alternatives of top-level anyOf/oneOf with "type": "object".
nlohmann::json normalize_tool_input_schema(const nlohmann::json& schema);

// Adds the credential headers (and "anthropic-version" for that protocol).
void apply_provider_auth_headers(HeaderList& headers, const Provider& provider, types::ApiStyle protocol);
// The same with the provider's preset resolved already.
void apply_provider_auth_headers(HeaderList& headers, const Provider& provider, types::ApiStyle protocol,
                                 const types::ProviderPreset* preset);

// Adds the caller's extra headers in order, then the client identification
// headers; an invalid name or value puts the request into its error state.
void apply_request_extra_headers(HttpRequest& request, const HeaderList& extra_headers);

// Header names whose values are credentials; they are dropped on a redirect to another host.
bool is_credential_header(std::string_view name) noexcept;

}  // namespace hadrel::llm
