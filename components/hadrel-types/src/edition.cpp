#include "hadrel_types/edition.hpp"

#include <array>
#include <cstdint>

#include "hadrel_util/text.hpp"

namespace hadrel::types {

namespace edition_detail {

std::string_view strip_trailing_slashes(std::string_view text) noexcept {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_loopback_host(std::string_view host) noexcept {
  return host == "127.0.0.1" || ascii_iequals(host, "localhost");
}

bool is_valid_port(std::string_view port) noexcept {
  if (port.empty()) return false;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Leading zeros keep the value small; anything past the limit is refused at once.
    if (value > 65535) return false;
  }
  return true;
}

// Origin check of a URL against the service root, following the URL standard's
// parsing for the https scheme. Hosts that are not ASCII after percent-decoding
// are not recognised (no IDNA mapping here), which can only give "not ours".
std::optional<std::string> https_origin_host_if_root(std::string_view url) {
  // Leading/trailing C0 controls and spaces are stripped; tabs and newlines removed anywhere.
  std::size_t b = 0;
  std::size_t e = url.size();
  while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
  std::string input;
  input.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    const char c = url[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    input.push_back(c);
  }

  const auto colon = input.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  const std::string scheme = hadrel::util::ascii_lower(std::string_view(input).substr(0, colon));
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z'); };
  if (!is_alpha(scheme[0])) return std::nullopt;
  for (char c : scheme) {
    if (!(is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  // Any other scheme has a different (or opaque) origin.
  if (scheme != "https") return std::nullopt;

  std::size_t pos = colon + 1;
  while (pos < input.size() && (input[pos] == '/' || input[pos] == '\\')) ++pos;
  std::size_t auth_end = pos;
  while (auth_end < input.size()) {
    const char c = input[auth_end];
    if (c == '/' || c == '\\' || c == '?' || c == '#') break;
    ++auth_end;
  }
  std::string_view authority = std::string_view(input).substr(pos, auth_end - pos);

  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    // Any non-empty user name or password disqualifies the URL.
    if (at != 0) {
      const std::string_view userinfo = authority.substr(0, at);
      const auto sep = userinfo.find(':');
      const std::string_view user = userinfo.substr(0, sep);
      const std::string_view pass = sep == std::string_view::npos ? std::string_view{} : userinfo.substr(sep + 1);
      if (!user.empty() || !pass.empty()) return std::nullopt;
    }
    authority = authority.substr(at + 1);
  }

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    return std::nullopt;  // IPv6 literal: never the service root
  }
  if (const auto pc = authority.find(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    port = authority.substr(pc + 1);
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    if (!is_valid_port(port)) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : port) value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value != 443) return std::nullopt;
  }

  std::string decoded;
  for (std::size_t i = 0; i < host.size(); ++i) {
    auto hexval = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (host[i] == '%' && i + 2 < host.size() && hexval(host[i + 1]) >= 0 && hexval(host[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hexval(host[i + 1]) * 16 + hexval(host[i + 2])));
      i += 2;
    } else {
      decoded.push_back(host[i]);
    }
  }
  for (char c : decoded) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  return hadrel::util::ascii_lower(decoded);
}

}  // namespace edition_detail

std::string_view builtin_service_endpoint(ServiceEndpointKind kind) noexcept {
  switch (kind) {
    case ServiceEndpointKind::root: return kServiceRoot;
    case ServiceEndpointKind::observability: return kObservabilityEndpoint;
    case ServiceEndpointKind::model_gateway: return kModelGatewayEndpoint;
  }
  return kServiceRoot;
}

bool is_intl_edition() noexcept { return hadrel::util::trim_unicode(kEditionText) == "intl"; }

std::optional<std::string> normalize_loopback_override(std::string_view raw) {
  if (!hadrel::util::is_valid_utf8(raw)) return std::nullopt;
  const std::string_view value = edition_detail::strip_trailing_slashes(hadrel::util::trim_unicode(raw));
  constexpr std::string_view kPrefix = "http://";
  if (!value.starts_with(kPrefix) || value.size() == kPrefix.size()) return std::nullopt;
  const std::string_view rest = value.substr(kPrefix.size());
  if (rest.find('@') != std::string_view::npos || rest.find('\\') != std::string_view::npos) return std::nullopt;

  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string path = slash == std::string_view::npos ? std::string{} : std::string(rest.substr(slash));

  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    if (!edition_detail::is_valid_port(port) || !edition_detail::is_loopback_host(host)) return std::nullopt;
    return std::string(kPrefix) + std::string(host) + ":" + std::string(port) + path;
  }
  if (!edition_detail::is_loopback_host(authority)) return std::nullopt;
  return std::string(kPrefix) + std::string(authority) + path;
}

std::optional<std::string> loopback_env_override(const char* var_name) {
  const auto raw = hadrel::util::env_var(var_name);
  if (!raw) return std::nullopt;
  return normalize_loopback_override(*raw);
}

std::string default_zumira_base_url() {
  if (auto over = loopback_env_override(kZumiraBaseEnv)) return std::move(*over);
  return std::string(kServiceRoot);
}

bool is_builtin_service_url(std::string_view url, ServiceEndpointKind kind) {
  return edition_detail::strip_trailing_slashes(hadrel::util::trim_unicode(url)) == builtin_service_endpoint(kind);
}

std::optional<std::string> trim_service_base_url(bool check, std::string_view url, ServiceEndpointKind kind) {
  const std::string_view trimmed = edition_detail::strip_trailing_slashes(hadrel::util::trim_unicode(url));
  if (trimmed.empty()) return std::nullopt;
  if (check && !is_builtin_service_url(trimmed, kind)) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> builtin_service_root_of(std::string_view url) {
  const auto host = edition_detail::https_origin_host_if_root(url);
  if (!host) return std::nullopt;
  const std::string_view root_host = kServiceRoot.substr(std::string_view("https://").size());
  if (*host != root_host) return std::nullopt;
  return std::string(kServiceRoot);
}

bool is_known_im_platform(std::string_view platform_id, bool intl) {
  std::string id = hadrel::util::ascii_lower(hadrel::util::trim_unicode(platform_id));
  if (id == "teams") id = "msteams";
  if (id.size() == 4) return id == "fake";
  if (!intl) return false;
  static constexpr std::array<std::string_view, 5> kIntlPlatforms = {"slack", "discord", "msteams", "telegram",
                                                                     "whatsapp"};
  for (auto known : kIntlPlatforms) {
    if (id == known) return true;
  }
  return false;
}

}  // namespace hadrel::types
