#include <hadrel_llm/endpoint_url.hpp>

#include <hadrel_util/text.hpp>

#include <memory>

#include <curl/curl.h>

namespace hadrel::llm {

namespace endpoint_url_detail {

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlTextDeleter {
  void operator()(char* text) const noexcept { curl_free(text); }
};

std::optional<std::string> url_part(CURLU* handle, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlTextDeleter> owned(raw);
  return std::string(raw);
}

// Parses an absolute URL of any scheme; none when it does not parse.
CurlUrl parse_any(std::string_view text) {
  CurlUrl handle(curl_url());
  if (!handle) return nullptr;
  const std::string copy(text);
  if (copy.find('\0') != std::string::npos) return nullptr;
  if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  return handle;
}

std::string_view default_port(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

void strip_trailing_slashes(std::string& path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
}

bool is_version_segment(std::string_view segment) {
  if (segment.size() < 2 || segment.front() != 'v') return false;
  for (char c : segment.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace endpoint_url_detail

namespace endpoint_url_detail {

// The parsed base URL of `protocol` kept for a preset of the built-in table,
// or null for a preset from elsewhere.
const UpstreamResult<ParsedUrl>* kept_preset_url(const types::ProviderPreset* preset, types::ApiStyle protocol) {
  const auto& table = parsed_provider_presets();
  for (const auto& entry : table) {
    if (&entry.preset != preset) continue;
    if (protocol == types::ApiStyle::responses && entry.responses_base_url) return &entry.responses_base_url->url;
    if (protocol == types::ApiStyle::anthropic && entry.anthropic_base_url) return &entry.anthropic_base_url->url;
    return entry.base_url ? &entry.base_url->url : nullptr;
  }
  return nullptr;
}

}  // namespace endpoint_url_detail

std::string ParsedUrl::origin() const {
  return scheme + "://" + host + ":" +
         std::string(port ? std::string_view(*port) : endpoint_url_detail::default_port(scheme));
}

std::string ParsedUrl::to_string() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + *port;
  out += path.empty() ? std::string("/") : path;
  if (query) out += "?" + *query;
  return out;
}

namespace endpoint_url_detail {

UpstreamResult<ParsedUrl> read_base_url(std::string_view text) {
  const auto handle = parse_any(util::trim_unicode(text));
  if (!handle) return std::unexpected(UpstreamError::make(std::string(kBaseUrlInvalidMessage)));
  ParsedUrl url;
  url.scheme = util::ascii_lower(url_part(handle.get(), CURLUPART_SCHEME).value_or(""));
  url.host = util::ascii_lower(url_part(handle.get(), CURLUPART_HOST).value_or(""));
  const bool has_credentials =
      url_part(handle.get(), CURLUPART_USER).has_value() || url_part(handle.get(), CURLUPART_PASSWORD).has_value();
  if ((url.scheme != "http" && url.scheme != "https") || url.host.empty() || has_credentials) {
    return std::unexpected(UpstreamError::make(std::string(kBaseUrlCredentialsMessage)));
  }
  if (auto port = url_part(handle.get(), CURLUPART_PORT); port && *port != default_port(url.scheme)) url.port = port;
  url.path = url_part(handle.get(), CURLUPART_PATH).value_or("");
  strip_trailing_slashes(url.path);
  for (std::string_view suffix : {"/chat/completions", "/responses", "/messages", "/models"}) {
    if (url.path.ends_with(suffix)) {
      url.path.erase(url.path.size() - suffix.size());
      break;
    }
  }
  url.query = url_part(handle.get(), CURLUPART_QUERY);
  return url;
}

}  // namespace endpoint_url_detail

UpstreamResult<ParsedUrl> parse_base_url(std::string_view text) {
  return endpoint_url_detail::read_base_url(text);
}

const std::vector<ParsedPreset>& parsed_provider_presets() {
  static const std::vector<ParsedPreset> table = [] {
    const auto parse = [](const std::optional<std::string>& text) -> std::optional<ParsedPresetUrl> {
      if (!text) return std::nullopt;
      ParsedPresetUrl out{parse_base_url(*text), {}, {}};
      if (out.url) {
        out.origin = out.url->origin();
        out.trimmed_path = out.url->path;
        endpoint_url_detail::strip_trailing_slashes(out.trimmed_path);
      }
      return out;
    };
    std::vector<ParsedPreset> out;
    for (auto& preset : types::provider_presets()) {
      ParsedPreset entry;
      entry.base_url = parse(preset.base_url);
      entry.responses_base_url = parse(preset.responses_base_url);
      entry.anthropic_base_url = parse(preset.anthropic_base_url);
      entry.preset = std::move(preset);
      out.push_back(std::move(entry));
    }
    return out;
  }();
  return table;
}

bool base_url_has_credentials(std::string_view text) {
  using namespace endpoint_url_detail;
  const std::string_view trimmed = util::trim_unicode(text);
  auto handle = parse_any(trimmed);
  if (!handle && trimmed.find("://") == std::string_view::npos) handle = parse_any("http://" + std::string(trimmed));
  if (!handle) return false;
  return url_part(handle.get(), CURLUPART_USER).has_value() || url_part(handle.get(), CURLUPART_PASSWORD).has_value();
}

std::optional<std::string> raw_url_path(std::string_view text) {
  const auto handle = endpoint_url_detail::parse_any(util::trim_unicode(text));
  if (!handle) return std::nullopt;
  return endpoint_url_detail::url_part(handle.get(), CURLUPART_PATH).value_or("");
}

UpstreamResult<std::string> build_provider_endpoint_url(std::string_view base_url, types::ApiStyle protocol,
                                                        const types::ProviderPreset* preset) {
  using namespace endpoint_url_detail;
  using types::ApiStyle;
  bool messages_path = false;
  if (auto raw = raw_url_path(base_url)) {
    strip_trailing_slashes(*raw);
    messages_path = raw->size() >= 9 && raw->ends_with("/messages");
  }
  auto url = parse_base_url(base_url);
  if (!url) return std::unexpected(url.error());

  if (preset != nullptr) {
    const std::string* preset_base = &preset->base_url;
    if (protocol == ApiStyle::responses && preset->responses_base_url) preset_base = &*preset->responses_base_url;
    if (protocol == ApiStyle::anthropic && preset->anthropic_base_url) preset_base = &*preset->anthropic_base_url;
    const UpstreamResult<ParsedUrl>* kept = kept_preset_url(preset, protocol);
    const UpstreamResult<ParsedUrl> parsed = kept ? UpstreamResult<ParsedUrl>() : parse_base_url(*preset_base);
    const UpstreamResult<ParsedUrl>& preset_url = kept ? *kept : parsed;
    if (!preset_url) return std::unexpected(preset_url.error());
    if (preset_url->origin() == url->origin()) url->path = preset_url->path;
  }

  std::string path = url->path;
  strip_trailing_slashes(path);
  if (url->host == kVizazedWebHost && path == "/backend-api" && protocol != ApiStyle::anthropic) path += "/codex";

  const std::string_view last_segment = std::string_view(path).substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  const bool preset_responses_base = protocol == ApiStyle::responses && preset != nullptr && preset->responses_base_url;
  if (!messages_path && ((protocol == ApiStyle::anthropic && !is_version_segment(last_segment)) ||
                         (path.empty() && !preset_responses_base))) {
    path += "/v1";
  }
  switch (protocol) {
    case ApiStyle::responses: path += "/responses"; break;
    case ApiStyle::anthropic: path += "/messages"; break;
    default: path += "/chat/completions"; break;
  }
  url->path = std::move(path);
  return url->to_string();
}

std::string_view endpoint_wire_label(std::string_view endpoint_url) {
  std::string path;
  if (auto raw = raw_url_path(endpoint_url)) {
    path = std::move(*raw);
  } else {
    path = std::string(endpoint_url.substr(0, endpoint_url.find_first_of("?#")));
  }
  return path.ends_with("/responses") ? "responses" : "chat";
}

}  // namespace hadrel::llm
