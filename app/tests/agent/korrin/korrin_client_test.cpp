#include <hadrel_lib/agent/korrin/korrin_client.hpp>

#include <hadrel_lib/host/host_capability_flags.hpp>

#include <gtest/gtest.h>

namespace hadrel::app::agent_korrin {
namespace {

class NoHost final : public KorrinHostTransport {
 public:
  boost::asio::awaitable<std::expected<KorrinResponse, KorrinError>> decide(KorrinHostRequest) override {
    co_return std::unexpected(korrin_transport_unavailable());
  }
};

types::KorrinSettings settings_with(std::string base_url) {
  types::KorrinSettings s = types::default_korrin_settings();
  s.base_url = std::move(base_url);
  s.api_key = " stored ";
  return s;
}

TEST(KorrinClientConfigTest, EnvironmentWinsWhenSet) {
  auto stored = settings_with("https://k.example/v1");
  auto plain = resolve_korrin_client_config(stored, {});
  EXPECT_EQ(plain.endpoint, "https://k.example/v1");
  EXPECT_EQ(plain.api_key, "stored");
  EXPECT_EQ(plain.model, types::kDefaultKorrinModel);
  EXPECT_FALSE(plain.gateway_origin);

  auto env = resolve_korrin_client_config(stored, {" https://other.example ", "env-key", "m2", "on"});
  EXPECT_EQ(env.endpoint, "https://other.example");
  EXPECT_EQ(env.api_key, "env-key");
  EXPECT_EQ(env.model, "m2");
  EXPECT_TRUE(env.enabled);
  EXPECT_EQ(resolve_korrin_client_config(stored, {"  ", std::nullopt, std::nullopt, std::nullopt}).endpoint,
            "https://k.example/v1");
}

TEST(KorrinClientConfigTest, HostTransportOnlyForTheConfiguredEndpoint) {
  const auto stored = settings_with("https://k.example/v1/");
  HostCapabilityFlags declared;
  declared.korrin = true;
  auto channel = std::make_shared<NoHost>();
  struct Case {
    std::string effective;
    bool korrin_channel;
    bool chosen;
  } cases[] = {
      {"https://k.example/v1", true, true},
      {"https://k.example./v1//", true, true},
      {"https://k.example/v1", false, false},
      {"https://k.example:8443/v1", true, false},
      {"http://k.example/v1", true, false},
      {"https://other.example/v1", true, false},
      {"https://k.example/v2", true, false},
      {"https://u:p@k.example/v1", true, false},
      {"https://k.example/v1?x=1", true, false},
      {"https://k.example/v1#f", true, false},
      {"", true, false},
  };
  for (const auto& c : cases) {
    KorrinClientConfig effective;
    effective.endpoint = c.effective;
    HostCapabilityFlags flags;
    flags.korrin = c.korrin_channel;
    auto chosen = korrin_host_transport(effective, stored, flags, channel);
    EXPECT_EQ(chosen.has_value(), c.chosen) << c.effective;
    if (!chosen) {
      EXPECT_EQ(chosen.error().message, "Korrin host transport unavailable");
    }
  }
  KorrinClientConfig effective;
  effective.endpoint = "https://k.example/v1";
  EXPECT_FALSE(korrin_host_transport(effective, stored, declared, nullptr).has_value());
}

TEST(KorrinClientConfigTest, TransportChoiceAndClient) {
  auto direct = make_curl_korrin_http();
  auto host = std::make_shared<NoHost>();
  EXPECT_EQ(pick_korrin_transport(0, direct, host)->http, direct);
  EXPECT_EQ(pick_korrin_transport(1, direct, host)->host, host);
  EXPECT_FALSE(pick_korrin_transport(1, direct, nullptr).has_value());
  EXPECT_FALSE(pick_korrin_transport(2, direct, host).has_value());

  KorrinClientConfig config;
  config.model = "custom";
  auto over_host = build_korrin_client(config, pick_korrin_transport(1, direct, host));
  EXPECT_EQ(over_host->model, types::kDefaultKorrinModel);
  EXPECT_EQ(over_host->http, nullptr);
  auto none = build_korrin_client(config, std::nullopt);
  EXPECT_EQ(none->model, "custom");
  EXPECT_EQ(none->http, nullptr);
  EXPECT_EQ(none->host, nullptr);
}

}  // namespace
}  // namespace hadrel::app::agent_korrin
