// Provider base URLs: validation, and the endpoint of each wire protocol built
// from whatever shape of base URL the user typed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_llm/upstream_error.hpp>
#include <hadrel_types/provider_presets.hpp>

namespace hadrel::llm {

inline constexpr std::string_view kBaseUrlInvalidMessage = "Base URL 无效";
inline constexpr std::string_view kBaseUrlCredentialsMessage = "Base URL 必须是无内嵌凭据的 HTTP(S) 地址";

// Host of the VizaZED web service, whose "/backend-api" base serves Responses under "/codex".
inline constexpr std::string_view kVizazedWebHost = "chatgpt.com";

// A parsed URL without user information or fragment. Scheme and host are
// lower-case; `port` is only set when it is not the scheme's default.
struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;

  // Scheme, host and effective port.
  std::string origin() const;
  std::string to_string() const;
};

// Trimmed, parsed, http(s) with a host and no credentials; the path loses its
// trailing "/" and one trailing "/chat/completions", "/responses", "/messages"
// or "/models"; the query stays, the fragment goes.
UpstreamResult<ParsedUrl> parse_base_url(std::string_view text);

// One URL of a preset parsed once: the parse (or its error) and, when it
// parsed, its origin and its path without trailing "/".
struct ParsedPresetUrl {
  UpstreamResult<ParsedUrl> url;
  std::string origin;
  std::string trimmed_path;
};

// A built-in preset with its base URLs parsed once; the optional ones are
// absent when the preset has none.
struct ParsedPreset {
  types::ProviderPreset preset;
  std::optional<ParsedPresetUrl> base_url;
  std::optional<ParsedPresetUrl> responses_base_url;
  std::optional<ParsedPresetUrl> anthropic_base_url;
};

// The built-in presets in catalogue order, parsed on first use and kept for
// the life of the process (every model call looks its provider up in them).
const std::vector<ParsedPreset>& parsed_provider_presets();

// True when the trimmed text, read as a URL ("http://" assumed when no scheme
// is written), carries a user name or password.
bool base_url_has_credentials(std::string_view text);

// The path of a URL as written (no suffix removed), or none when it does not parse.
std::optional<std::string> raw_url_path(std::string_view text);

// The endpoint of `protocol` (responses, chat or anthropic) for a base URL,
// redirected to the preset's own path when the preset shares its origin.
UpstreamResult<std::string> build_provider_endpoint_url(std::string_view base_url, types::ApiStyle protocol,
                                                        const types::ProviderPreset* preset);

// "responses" when the URL's path ends with "/responses", otherwise "chat".
// Judged on the path alone, so a query string cannot change the answer.
std::string_view endpoint_wire_label(std::string_view endpoint_url);

}  // namespace hadrel::llm
