#include <hadrel_device/proxy_setting.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>

#include <hadrel_util/text.hpp>

namespace hadrel::device {

namespace proxy_setting_detail {

struct SettingSlot {
  std::mutex mutex;
  ProxySetting setting;  // GUARDED_BY(mutex)
};

SettingSlot& setting_slot() {
  static SettingSlot slot;
  return slot;
}

struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
struct TextDeleter {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

UrlHandle parse_url(const std::string& text) {
  UrlHandle url(curl_url());
  if (!url || text.find('\0') != std::string::npos) return nullptr;
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  return url;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, TextDeleter> owned(raw);
  return std::string(raw);
}

bool is_socks_scheme(std::string_view scheme) {
  return scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h";
}

// The address as a proxy URL: "http://" when no scheme is written, port 1080
// for a SOCKS proxy without one; none when it does not parse.
std::optional<std::string> proxy_address_url(std::string_view address) {
  const std::string text(address);
  UrlHandle url = parse_url(text.find("://") == std::string::npos ? "http://" + text : text);
  if (!url) url = parse_url("http://" + text);
  if (!url) return std::nullopt;
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  if (is_socks_scheme(util::ascii_lower(*scheme)) && !url_part(url.get(), CURLUPART_PORT)) {
    if (curl_url_set(url.get(), CURLUPART_PORT, "1080", 0) != CURLUE_OK) return std::nullopt;
  }
  return url_part(url.get(), CURLUPART_URL);
}

ProxyRoute::Serves serves_for_key(std::string_view key) {
  const std::string lower = util::ascii_lower(util::trim_unicode(key));
  if (lower == "http") return ProxyRoute::Serves::http;
  if (lower == "https") return ProxyRoute::Serves::https;
  return ProxyRoute::Serves::all;
}

// The routes a custom specification names, in the order written.
std::vector<ProxyRoute> custom_routes(std::string_view spec) {
  std::vector<ProxyRoute> routes;
  const auto add = [&routes](ProxyRoute::Serves serves, std::string_view address) {
    if (auto url = proxy_address_url(util::trim_unicode(address))) routes.push_back({serves, std::move(*url)});
  };
  if (spec.find('=') == std::string_view::npos) {
    add(ProxyRoute::Serves::all, spec);
    return routes;
  }
  while (!spec.empty()) {
    const std::size_t end = spec.find(';');
    const std::string_view piece = spec.substr(0, end);
    spec = end == std::string_view::npos ? std::string_view() : spec.substr(end + 1);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    add(serves_for_key(piece.substr(0, eq)), piece.substr(eq + 1));
  }
  return routes;
}

}  // namespace proxy_setting_detail

const ProxyRoute* HttpProxyConfig::route_for(std::string_view scheme) const {
  for (const auto& route : routes) {
    if (route.serves == ProxyRoute::Serves::all) return &route;
    if (route.serves == ProxyRoute::Serves::http && scheme == "http") return &route;
    if (route.serves == ProxyRoute::Serves::https && scheme == "https") return &route;
  }
  return nullptr;
}

void set_proxy_setting(ProxySetting setting) {
  auto& slot = proxy_setting_detail::setting_slot();
  std::lock_guard lock(slot.mutex);
  slot.setting = std::move(setting);
}

ProxySetting proxy_setting() {
  auto& slot = proxy_setting_detail::setting_slot();
  std::lock_guard lock(slot.mutex);
  return slot.setting;
}

HttpProxyConfig apply_proxy_setting(HttpProxyConfig builder, const ProxySetting& setting) {
  if (setting.proxy_mode == "direct") {
    builder.routes.clear();
    builder.system_proxy = false;
    return builder;
  }
  if (setting.proxy_mode != "custom") return builder;
  const std::string_view spec = util::trim_unicode(setting.proxy_url);
  if (spec.empty()) return builder;
  auto routes = proxy_setting_detail::custom_routes(spec);
  if (routes.empty()) return builder;
  for (auto& route : routes) builder.routes.push_back(std::move(route));
  builder.system_proxy = false;
  return builder;
}

HttpProxyConfig apply_configured_proxy(HttpProxyConfig builder) {
  return apply_proxy_setting(std::move(builder), proxy_setting());
}

}  // namespace hadrel::device
