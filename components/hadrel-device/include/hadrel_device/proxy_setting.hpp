// The process-wide proxy setting (the system settings' `proxyMode` and
// `proxyUrl`, copied in by whoever applies those settings) and how it is
// applied to an HTTP client being built. The custom text may carry proxy
// credentials: it is never logged.
//
// Thread safety: safe for concurrent use; the setting sits behind one mutex
// held only to copy or replace it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hadrel::device {

struct ProxySetting {
  std::string proxy_mode = "system";  // "system", "direct" or "custom"; any other text acts as "system"
  std::string proxy_url;              // the custom specification, used only in "custom" mode
};

// One proxy of a client: the URL schemes it serves and its address (a URL,
// possibly with credentials).
struct ProxyRoute {
  enum class Serves { all, http, https };
  Serves serves = Serves::all;
  std::string url;
  bool operator==(const ProxyRoute&) const = default;
};

// The proxy part of an HTTP client being built.
struct HttpProxyConfig {
  std::vector<ProxyRoute> routes;  // in order: the first one that serves a URL's scheme is used
  bool system_proxy = true;        // the environment's proxy variables apply to URLs no route serves
  // The route for a URL of `scheme` (lower case), or none.
  const ProxyRoute* route_for(std::string_view scheme) const;
  bool operator==(const HttpProxyConfig&) const = default;
};

void set_proxy_setting(ProxySetting setting);
ProxySetting proxy_setting();

// The builder with `setting` applied: "direct" drops every route and the
// system proxies; "custom" adds the routes it names (and drops the system
// proxies) when at least one address parses; anything else changes nothing.
HttpProxyConfig apply_proxy_setting(HttpProxyConfig builder, const ProxySetting& setting);
// The same with the process-wide setting as it is now.
HttpProxyConfig apply_configured_proxy(HttpProxyConfig builder);

}  // namespace hadrel::device
