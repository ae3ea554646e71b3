#include <hadrel_llm/gateway.hpp>

#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include <hadrel_types/edition.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::llm {

using nlohmann::json;

namespace gateway_detail {

// The version every gateway request reports.
constexpr std::string_view kGatewayClientVersion = "0.2.17";

std::string_view strip_trailing_slashes(std::string_view text) noexcept {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

struct GatewayUrl {
  CURLU* handle = curl_url();
  GatewayUrl() = default;
  ~GatewayUrl() { curl_url_cleanup(handle); }
  GatewayUrl(const GatewayUrl&) = delete;
  GatewayUrl& operator=(const GatewayUrl&) = delete;
};

std::optional<std::string> part_of(CURLU* handle, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, CURLU_DEFAULT_PORT) != CURLUE_OK || !raw) return std::nullopt;
  std::string out(raw);
  curl_free(raw);
  return out;
}

struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
};

std::optional<ParsedUrl> parse_url(std::string_view url) {
  GatewayUrl u;
  if (!u.handle || curl_url_set(u.handle, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = part_of(u.handle, CURLUPART_SCHEME);
  auto host = part_of(u.handle, CURLUPART_HOST);
  auto port = part_of(u.handle, CURLUPART_PORT);
  auto path = part_of(u.handle, CURLUPART_PATH);
  if (!scheme || !host || !port || !path) return std::nullopt;
  return ParsedUrl{*scheme, util::ascii_lower(*host), *port, *path};
}

// The system language from the locale environment, as a short code ("zh", "en").
std::optional<std::string> system_language_code() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = util::env_var(name);
    if (!value) continue;
    std::string_view text = util::trim_ascii(*value);
    if (text.empty()) continue;
    text = text.substr(0, text.find_first_of(".@"));
    text = text.substr(0, text.find_first_of("_-"));
    const std::string code = util::ascii_lower(text);
    if (code.size() < 2 || code.size() > 3) return std::nullopt;  // "C", "POSIX" and the like
    for (char c : code) {
      if (c < 'a' || c > 'z') return std::nullopt;
    }
    return code;
  }
  return std::nullopt;
}

bool is_header_safe(std::string_view value) noexcept {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Optional text member: absent or null gives none; any other non-text fails.
bool read_optional_text(const json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<OfficialVelmoraQuotaWindow> read_window(const json& value) {
  if (!value.is_object()) return std::nullopt;
  OfficialVelmoraQuotaWindow w;
  auto quota = value.find("quota");
  auto window = value.find("window");
  if (quota == value.end() || !quota->is_string() || window == value.end() || !window->is_string()) return std::nullopt;
  w.quota = quota->get<std::string>();
  w.window = window->get<std::string>();
  if (!read_optional_text(value, "resetsAt", w.resets_at)) return std::nullopt;
  if (auto x = value.find("requestExceedsLimit"); x != value.end() && !x->is_null()) {
    if (!x->is_boolean()) return std::nullopt;
    w.request_exceeds_limit = x->get<bool>();
  }
  return w;
}

}  // namespace gateway_detail

namespace gwd = gateway_detail;

std::string velmora_builtin_base_url() { return fmt::format("{}{}", types::kServiceRoot, kVelmoraBasePath); }

std::string velmora_client_gateway_url() { return fmt::format("{}{}", types::kServiceRoot, kVelmoraClientGatewayPath); }

std::string velmora_effective_base_url() {
  std::string base = types::loopback_env_override(types::kLlmGatewayBaseEnv).value_or(velmora_builtin_base_url());
  return std::string(gwd::strip_trailing_slashes(base));
}

std::string gateway_responses_url() { return fmt::format("{}/responses", velmora_effective_base_url()); }

bool is_official_gateway_url(std::string_view url) {
  // The built-in base is fixed when the program is built: parsed once.
  static const std::optional<gwd::ParsedUrl> base = gwd::parse_url(velmora_builtin_base_url());
  if (!base) return false;
  const auto candidate = gwd::parse_url(url);
  if (!candidate || candidate->scheme != "https") return false;
  if (candidate->scheme != base->scheme || candidate->host != base->host || candidate->port != base->port) return false;
  return candidate->path == fmt::format("{}/responses", gwd::strip_trailing_slashes(base->path));
}

std::string velmora_gateway_base_url() {
  return types::is_intl_edition() ? velmora_client_gateway_url() : velmora_builtin_base_url();
}

bool is_velmora_provider_id(std::string_view id) { return util::trim_unicode(id) == kVelmoraProviderId; }

bool is_product_gateway_provider(const Provider& provider) {
  if (!types::is_intl_edition()) return false;
  if (provider.id != kVelmoraProviderId || provider.preset_id) return false;
  if (provider.api_style != types::ApiStyle::responses) return false;
  return gwd::strip_trailing_slashes(util::trim_unicode(provider.base_url)) == velmora_client_gateway_url();
}

std::string client_language_code(const std::optional<std::string>& hint) {
  if (hint) {
    const std::string_view text = util::trim_unicode(*hint);
    if (!text.empty() && gwd::is_header_safe(text)) return std::string(text);
  }
  return gwd::system_language_code().value_or("en");
}

std::string client_version_text() { return std::string(gwd::kGatewayClientVersion); }

std::optional<LlmTimeouts> velmora_timeout_defaults_in_edition(const Provider& provider, bool intl_edition) {
  if (intl_edition || !is_velmora_provider_id(provider.id)) return std::nullopt;
  return kVelmoraTimeoutDefaults;
}

std::optional<LlmTimeouts> velmora_timeout_defaults(const Provider& provider) {
  return velmora_timeout_defaults_in_edition(provider, types::is_intl_edition());
}

HeaderList velmora_gateway_headers(std::string_view key, std::string_view idempotency_key,
                                   const std::optional<std::string>& language_hint) {
  static std::once_flag hook_once;
  std::call_once(hook_once, [] { set_timeout_defaults_hook(&velmora_timeout_defaults); });
  HeaderList headers;
  headers.emplace_back(std::string(kVelmoraKeyHeader), std::string(key));
  headers.emplace_back("Idempotency-Key", std::string(idempotency_key));
  headers.emplace_back("X-T-Language", client_language_code(language_hint));
  headers.emplace_back("X-T-Version", client_version_text());
  return headers;
}

std::optional<OfficialVelmoraQuotaDetails> read_velmora_quota_details(const json& value) {
  if (!value.is_object()) return std::nullopt;
  OfficialVelmoraQuotaDetails out;
  if (!gwd::read_optional_text(value, "resetsAt", out.resets_at)) return std::nullopt;
  if (auto list = value.find("blockedWindows"); list != value.end()) {
    if (!list->is_array()) return std::nullopt;
    for (const auto& item : *list) {
      auto window = gwd::read_window(item);
      if (!window) return std::nullopt;
      out.blocked_windows.push_back(std::move(*window));
    }
  }
  return out;
}

GatewayQuotaBlock make_gateway_quota_block(std::string code, const json& details,
                                           std::optional<std::uint16_t> http_status) {
  GatewayQuotaBlock block;
  block.provider_id = std::string(kVelmoraProviderId);
  if (code != "INSUFFICIENT_TOKENS" && details.is_object()) {
    if (auto it = details.find("tolvaneQuota"); it != details.end()) block.quota = read_velmora_quota_details(*it);
  }
  block.code = std::move(code);
  block.http_status = http_status;
  block.version = 1;
  return block;
}

json gateway_quota_block_to_json(const GatewayQuotaBlock& block) {
  json out = json::object();
  out["version"] = block.version;
  out["providerId"] = block.provider_id;
  out["code"] = block.code;
  if (block.http_status) out["httpStatus"] = *block.http_status;
  if (block.quota) {
    json quota = json::object();
    if (block.quota->resets_at) quota["resetsAt"] = *block.quota->resets_at;
    if (!block.quota->blocked_windows.empty()) {
      json windows = json::array();
      for (const auto& w : block.quota->blocked_windows) {
        json item = {{"quota", w.quota}, {"window", w.window}};
        if (w.resets_at) item["resetsAt"] = *w.resets_at;
        if (w.request_exceeds_limit) item["requestExceedsLimit"] = *w.request_exceeds_limit;
        windows.push_back(std::move(item));
      }
      quota["blockedWindows"] = std::move(windows);
    }
    out["quota"] = std::move(quota);
  }
  return out;
}

}  // namespace hadrel::llm
