#include <hadrel_llm/request_helpers.hpp>

#include <array>

#include <curl/curl.h>
#include <fmt/format.h>

#include <hadrel_llm/chat_request.hpp>
#include <hadrel_llm/gateway.hpp>
#include <hadrel_types/edition.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::llm {

using nlohmann::json;

namespace request_helpers_detail {

// Prefix with which the vendor marks OAuth access tokens (sent as Bearer).
constexpr std::string_view kAnthropicOauthTokenMarker = "sk-ant-oat";
constexpr std::string_view kClientVersion = "0.2.17";

bool is_token_char(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0' || (c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool is_service_host_url(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool result = false;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      const std::string s = util::ascii_lower(scheme);
      result = (s == "http" || s == "https") && util::ascii_lower(host) == "api.tolvane.app";
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return result;
}

// Client identification headers, only for the maker's own service host.
void apply_service_client_headers(HeaderList& headers, std::string_view url, std::string_view source) {
  if (!is_service_host_url(url)) return;
  bool source_ok = !source.empty();
  for (unsigned char c : source) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) source_ok = false;
  }
  headers.emplace_back("user-agent", fmt::format("Tolvane/{}", kClientVersion));
  headers.emplace_back("x-t-client", "tolvane-desktop");
  headers.emplace_back("x-t-client-version", std::string(kClientVersion));
  headers.emplace_back("x-t-core-version", std::string(kClientVersion));
  headers.emplace_back("x-t-platform", "darwin");
  headers.emplace_back("x-t-arch", "arm64");
  headers.emplace_back("x-t-source", source_ok ? std::string(source) : std::string("core"));
}

bool has_any_key(const json& object, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (object.contains(k)) return true;
  return false;
}

}  // namespace request_helpers_detail

namespace rhd = request_helpers_detail;

std::vector<MessageContentItem> message_content_items(const LlmMessage& message) {
  std::vector<MessageContentItem> items;
  if (message.content && !message.content->empty()) items.push_back({false, *message.content, std::nullopt});
  for (const auto& part : message.content_parts) {
    if (const auto* text = std::get_if<LlmContentPart::Text>(&part.value)) {
      if (!text->text.empty()) items.push_back({false, text->text, std::nullopt});
    } else if (const auto* image = std::get_if<LlmContentPart::ImageUrl>(&part.value)) {
      items.push_back({true, image->url, image->detail});
    }
  }
  return items;
}

json normalize_tool_input_schema(const json& schema) {
  json out = schema;
  if (!out.is_object()) return out;
  for (const char* key : {"anyOf", "oneOf"}) {
    auto it = out.find(key);
    if (it == out.end() || !it->is_array()) continue;
    for (auto& alternative : *it) {
      if (!alternative.is_object() || alternative.contains("type")) continue;
      const bool object_like = rhd::has_any_key(
          alternative, {"properties", "required", "additionalProperties", "patternProperties", "minProperties",
                        "maxProperties", "dependentRequired", "dependentSchemas", "unevaluatedProperties",
                        "propertyNames"});
      const bool other_like = rhd::has_any_key(
          alternative, {"minLength", "maxLength", "pattern", "format", "minimum", "maximum", "exclusiveMinimum",
                        "exclusiveMaximum", "multipleOf", "minItems", "maxItems", "uniqueItems", "items",
                        "prefixItems", "contains", "unevaluatedItems", "contentMediaType", "contentEncoding"});
      if (object_like && !other_like) alternative["type"] = "object";
    }
  }
  return out;
}

void apply_provider_auth_headers(HeaderList& headers, const Provider& provider, types::ApiStyle protocol) {
  apply_provider_auth_headers(headers, provider, protocol, resolve_provider_preset(provider));
}

void apply_provider_auth_headers(HeaderList& headers, const Provider& provider, types::ApiStyle protocol,
                                 const types::ProviderPreset* preset) {
  if (is_brantle_provider_id(provider)) return;
  const bool anthropic = protocol == types::ApiStyle::anthropic;
  if (anthropic) headers.emplace_back("anthropic-version", "2023-06-01");
  const std::string key(util::trim_unicode(provider.api_key));
  if (key.empty() || is_secret_placeholder(key)) return;
  if (preset && types::canonical_provider_id(preset->id) == "vantor") {
    headers.emplace_back("api-key", key);
    return;
  }
  const std::string bearer = fmt::format("Bearer {}", key);
  if (!anthropic || key.find(rhd::kAnthropicOauthTokenMarker) != std::string::npos) {
    headers.emplace_back("Authorization", bearer);
    return;
  }
  if (provider.preset_id && (*provider.preset_id == "anthropic" || *provider.preset_id == "claude")) {
    headers.emplace_back("Authorization", bearer);
  } else if (preset && preset->id != "tokenhub") {
    headers.emplace_back("Authorization", bearer);
    headers.emplace_back("x-api-key", key);
  } else {
    headers.emplace_back("x-api-key", key);
  }
}

void apply_request_extra_headers(HttpRequest& request, const HeaderList& extra_headers) {
  for (const auto& [name, value] : extra_headers) {
    if (!rhd::is_valid_header_name(name) || !rhd::is_valid_header_value(value)) {
      // The name may be shown; the value never is (it may be a secret).
      if (!request.build_error) request.build_error = fmt::format("invalid request header \"{}\"", rhd::is_valid_header_name(name) ? name : std::string("?"));
      continue;
    }
    request.headers.emplace_back(name, value);
  }
  rhd::apply_service_client_headers(request.headers, request.url, "llm");
}

bool is_credential_header(std::string_view name) noexcept {
  const std::string lower = util::ascii_lower(name);
  if (lower == "authorization" || lower == "proxy-authorization" || lower == "cookie") return true;
  if (lower == kVelmoraKeyHeader) return true;  // the gateway key
  for (std::string_view marker : {"api-key", "api_key", "apikey", "token", "secret", "auth", "key"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace hadrel::llm
