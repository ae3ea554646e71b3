#include <hadrel_device/proxy_setting.hpp>

#include <gtest/gtest.h>

namespace hadrel::device {
namespace {

using Serves = ProxyRoute::Serves;

HttpProxyConfig routes(std::vector<ProxyRoute> list) { return HttpProxyConfig{.routes = std::move(list), .system_proxy = false}; }

TEST(ApplyProxySetting, ModesAndCustomSpecifications) {
  struct Case {
    const char* name;
    ProxySetting setting;
    HttpProxyConfig expected;
  };
  const HttpProxyConfig unchanged{};
  const std::vector<Case> cases = {
      {"system", {"system", "127.0.0.1:1"}, unchanged},
      {"unknown mode", {"Custom", "127.0.0.1:1"}, unchanged},
      {"direct", {"direct", "127.0.0.1:1"}, HttpProxyConfig{.routes = {}, .system_proxy = false}},
      {"bare host and port", {"custom", " 127.0.0.1:8080 "}, routes({{Serves::all, "http://127.0.0.1:8080/"}})},
      {"per scheme, keys in any case",
       {"custom", "HTTP = h.example:1 ; https=s.example:2"},
       routes({{Serves::http, "http://h.example:1/"}, {Serves::https, "http://s.example:2/"}})},
      {"other keys serve all", {"custom", "socks=c.example:3"}, routes({{Serves::all, "http://c.example:3/"}})},
      {"socks without a port", {"custom", "socks5://p.example"}, routes({{Serves::all, "socks5://p.example:1080/"}})},
      {"socks with a port", {"custom", "socks5h://p.example:9050"}, routes({{Serves::all, "socks5h://p.example:9050/"}})},
      {"credentials kept for the proxy",
       {"custom", "http://user:secret@p.example:8080"},
       routes({{Serves::all, "http://user:secret@p.example:8080/"}})},
      {"pieces without = are skipped", {"custom", "junk;https=s.example:2"}, routes({{Serves::https, "http://s.example:2/"}})},
      {"only blanks", {"custom", "   "}, unchanged},
      {"no address parses", {"custom", "http= ;https="}, unchanged},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_proxy_setting(HttpProxyConfig{}, c.setting), c.expected) << c.name;
  }
}

TEST(ApplyProxySetting, DirectDropsEarlierRoutesAndCustomAddsAfterThem) {
  const HttpProxyConfig earlier = routes({{Serves::all, "http://first.example:1/"}});
  EXPECT_EQ(apply_proxy_setting(earlier, {"direct", ""}), (HttpProxyConfig{.routes = {}, .system_proxy = false}));
  EXPECT_EQ(apply_proxy_setting(earlier, {"custom", "second.example:2"}),
            routes({{Serves::all, "http://first.example:1/"}, {Serves::all, "http://second.example:2/"}}));
}

TEST(HttpProxyConfig, FirstRouteServingTheSchemeWins) {
  const HttpProxyConfig config =
      routes({{Serves::https, "http://s.example:2/"}, {Serves::all, "http://a.example:3/"}});
  ASSERT_NE(config.route_for("https"), nullptr);
  EXPECT_EQ(config.route_for("https")->url, "http://s.example:2/");
  ASSERT_NE(config.route_for("http"), nullptr);
  EXPECT_EQ(config.route_for("http")->url, "http://a.example:3/");
  EXPECT_EQ(routes({{Serves::http, "http://h.example:1/"}}).route_for("https"), nullptr);
}

TEST(ProxySettingSlot, ConfiguredProxyReadsTheSettingAsItIsNow) {
  set_proxy_setting({"custom", "p.example:1"});
  EXPECT_EQ(apply_configured_proxy({}), routes({{Serves::all, "http://p.example:1/"}}));
  set_proxy_setting({});
  EXPECT_EQ(apply_configured_proxy({}), HttpProxyConfig{});
}

}  // namespace
}  // namespace hadrel::device
