#include "hadrel_types/edition.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <scoped_env.hpp>

namespace hadrel::types {
using ScopedEnv = tolvane::testing::ScopedEnv;

TEST(Edition, ThisBuildIsInternational) { EXPECT_TRUE(is_intl_edition()); }

TEST(Edition, EndpointsFollowFromTheServiceRoot) {
  EXPECT_TRUE(kServiceRoot.starts_with("https://"));
  EXPECT_EQ(kObservabilityEndpoint, fmt::format("{}/langfuse", kServiceRoot));
  EXPECT_EQ(kModelGatewayEndpoint, fmt::format("{}/velmora/v1", kServiceRoot));
}

struct OverrideCase {
  const char* raw;
  std::optional<std::string> expected;
};

class LoopbackOverride : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(LoopbackOverride, NormalisesOrRefuses) {
  const auto& c = GetParam();
  ScopedEnv env(kLlmGatewayBaseEnv, c.raw);
  EXPECT_EQ(loopback_env_override(kLlmGatewayBaseEnv), c.expected) << c.raw;
  EXPECT_EQ(normalize_loopback_override(c.raw), c.expected) << c.raw;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoopbackOverride,
    ::testing::Values(
        OverrideCase{"http://127.0.0.1:8787/", "http://127.0.0.1:8787"},
        OverrideCase{"http://LOCALHOST:9000/api/", "http://LOCALHOST:9000/api"},
        OverrideCase{"http://localhost", "http://localhost"},
        OverrideCase{"  http://127.0.0.1:8787///  ", "http://127.0.0.1:8787"},
        OverrideCase{"http://localhost:65535/a/b", "http://localhost:65535/a/b"},
        OverrideCase{"https://127.0.0.1:8787", std::nullopt},
        OverrideCase{"HTTP://127.0.0.1:8787", std::nullopt},
        OverrideCase{"http://user@127.0.0.1:8787", std::nullopt},
        OverrideCase{"http://127.0.0.2:8787", std::nullopt},
        OverrideCase{"http://example.com:8787", std::nullopt},
        OverrideCase{"http://example.com", std::nullopt},
        OverrideCase{"http://127.0.0.1:65536", std::nullopt},
        OverrideCase{"http://127.0.0.1:", std::nullopt},
        OverrideCase{"http://127.0.0.1:80a", std::nullopt},
        OverrideCase{"http://127.0.0.1:99999999999999999999", std::nullopt},
        OverrideCase{"http://127.0.0.1:8787/a\\b", std::nullopt},
        OverrideCase{"http://localhost\\evil.com", std::nullopt},
        OverrideCase{"http://", std::nullopt},
        OverrideCase{"http:///", std::nullopt},
        OverrideCase{"", std::nullopt}));

TEST(LoopbackOverrideEnv, AbsentOrInvalidUtf8GivesNothing) {
  {
    ScopedEnv env(kLlmGatewayBaseEnv, nullptr);
    EXPECT_EQ(loopback_env_override(kLlmGatewayBaseEnv), std::nullopt);
  }
  {
    ScopedEnv env(kLlmGatewayBaseEnv, "http://localhost:80/\xff");
    EXPECT_EQ(loopback_env_override(kLlmGatewayBaseEnv), std::nullopt);
  }
}

TEST(DefaultZumiraBaseUrl, UsesTheOverrideOnlyWhenAcceptedAndReadsItEachCall) {
  {
    ScopedEnv env(kZumiraBaseEnv, nullptr);
    EXPECT_EQ(default_zumira_base_url(), kServiceRoot);
  }
  {
    ScopedEnv env(kZumiraBaseEnv, "http://127.0.0.1:8787/");
    EXPECT_EQ(default_zumira_base_url(), "http://127.0.0.1:8787");
  }
  {
    ScopedEnv env(kZumiraBaseEnv, "https://evil.example.com");
    EXPECT_EQ(default_zumira_base_url(), kServiceRoot);
  }
}

TEST(BuiltinServiceUrl, ComparesTrimmedUrlWithTheKindsEndpoint) {
  const std::string root_padded = "  " + std::string(kServiceRoot) + "/ ";
  EXPECT_TRUE(is_builtin_service_url(root_padded, ServiceEndpointKind::root));
  EXPECT_FALSE(is_builtin_service_url(root_padded, ServiceEndpointKind::observability));
  EXPECT_FALSE(is_builtin_service_url(root_padded, ServiceEndpointKind::model_gateway));
  EXPECT_TRUE(is_builtin_service_url(fmt::format("{}//", kModelGatewayEndpoint), ServiceEndpointKind::model_gateway));
  EXPECT_TRUE(is_builtin_service_url(kObservabilityEndpoint, ServiceEndpointKind::observability));
  // Byte for byte: no case folding.
  std::string upper(kServiceRoot);
  upper[0] = 'H';
  EXPECT_FALSE(is_builtin_service_url(upper, ServiceEndpointKind::root));
}

TEST(TrimServiceBaseUrl, CheckFlagKeepsOnlyTheBuiltinEndpoint) {
  const std::string gateway(kModelGatewayEndpoint);
  EXPECT_EQ(trim_service_base_url(true, " " + gateway + "/", ServiceEndpointKind::model_gateway), gateway);
  EXPECT_EQ(trim_service_base_url(true, "https://other.example.com/v1", ServiceEndpointKind::model_gateway),
            std::nullopt);
  EXPECT_EQ(trim_service_base_url(true, gateway, ServiceEndpointKind::root), std::nullopt);
  EXPECT_EQ(trim_service_base_url(false, " https://other.example.com/v1/ ", ServiceEndpointKind::model_gateway),
            "https://other.example.com/v1");
  for (bool check : {true, false}) {
    EXPECT_EQ(trim_service_base_url(check, "  \t ", ServiceEndpointKind::root), std::nullopt);
    EXPECT_EQ(trim_service_base_url(check, " /// ", ServiceEndpointKind::root), std::nullopt);
  }
}

struct RootOfCase {
  std::string url;
  bool recognised;
};

TEST(BuiltinServiceRootOf, RecognisesTheRootOriginOnly) {
  const std::string root(kServiceRoot);
  const std::string host = root.substr(8);
  std::string upper_host = host;
  for (char& ch : upper_host) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  const RootOfCase cases[] = {
      {root, true},
      {root + "/", true},
      {root + "/market/items?q=1#top", true},
      {root + ":443/x", true},
      {"HTTPS://" + host + "/", true},
      {"https://" + upper_host + "/", true},
      {"https://" + host + "%2F", false},
      {"  " + root + "/x  ", true},
      {"https://user@" + host, false},
      {"https://:pw@" + host, false},
      {"https://@" + host, true},
      {root + ":8443", false},
      {root + ":99999", false},
      {"http://" + host, false},
      {"ftp://" + host, false},
      {"https://" + host + ".evil.example", false},
      {"https://evil.example/" + host, false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(builtin_service_root_of(c.url), c.recognised ? std::optional<std::string>(root) : std::nullopt)
        << c.url;
  }
}

struct ImCase {
  const char* id;
  bool intl;
  bool known;
};

TEST(KnownImPlatform, FollowsTheEditionFlag) {
  const ImCase cases[] = {
      {" Teams ", true, true},   {"teams", false, false}, {"msteams", true, true},  {"slack", true, true},
      {"slack", false, false},   {"FAKE", false, true},   {"fake", true, true},     {"Discord", true, true},
      {"telegram", true, true},  {"whatsapp", true, true}, {"viber", true, false},  {"line", true, false},
      {"", true, false},         {"fakes", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_known_im_platform(c.id, c.intl), c.known) << c.id << " intl=" << c.intl;
  }
}

}  // namespace hadrel::types
