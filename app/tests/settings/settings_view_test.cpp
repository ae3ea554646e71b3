#include <hadrel_lib/settings/settings_view.hpp>

#include <gtest/gtest.h>

#include <hadrel_lib/host/credential_secret_store.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_types/settings_defaults.hpp>

#include "../settings_store_fixture.hpp"

namespace hadrel::app::settings {
namespace settings_view_test {

class SettingsViewTest : public settings_store_fixture::SettingsStoreTest {
 protected:
  repos::SettingsDocument doc() {
    CredentialSecretStore secrets;
    return repos::load_settings_document(conn(), "/w", secrets).value();
  }
  nlohmann::json view(repos::SettingsDocument d) {
    CredentialSecretStore secrets;
    auto out = build_settings_view(std::move(d), *core_, secrets);
    EXPECT_TRUE(out) << out.error();
    return out.value_or(nlohmann::json());
  }
};

TEST_F(SettingsViewTest, HidesTheContentServiceAndShowsTheGatewayInItsPlace) {
  repos::SettingsDocument d = doc();
  d.providers = {repos::Provider{.id = "Brantle"}, repos::Provider{.id = "brantle"},
                 repos::Provider{.id = "tolvane-velmora"}, repos::Provider{.id = "p", .api_key = "sk-live"}};
  d.default_provider_id = "brantle";
  auto shown = view(d);
  ASSERT_EQ(shown["providers"].size(), 2u);
  EXPECT_EQ(shown["providers"][0]["id"], "Brantle");
  EXPECT_EQ(shown["providers"][1]["apiKey"], "__KEYRING__");
  EXPECT_EQ(shown["defaultProviderId"], "tolvane-velmora");

  CredentialSecretStore store;
  ASSERT_TRUE(store.seal_credential(conn(), "tolvane-velmora", "gw-view-key"));
  shown = view(d);
  ASSERT_EQ(shown["providers"].size(), 3u);
  EXPECT_EQ(shown["providers"][0]["id"], "tolvane-velmora");
  EXPECT_EQ(shown["providers"][0]["isDefault"], true);
  EXPECT_EQ(shown["providers"][0]["model"], "");
  EXPECT_EQ(shown.dump().find("gw-view-key"), std::string::npos);

  // After a "brantle" provider the gateway provider follows it.
  std::vector<repos::Provider> listed = {repos::Provider{.id = "a"}, repos::Provider{.id = "brantle"},
                                         repos::Provider{.id = "b"}};
  auto with = with_velmora_provider(listed, std::nullopt, *core_, store);
  ASSERT_TRUE(with);
  EXPECT_EQ((*with)[2].id, "tolvane-velmora");
  EXPECT_FALSE((*with)[2].is_default);
  (void)store.seal_credential(conn(), "tolvane-velmora", "");
}

TEST_F(SettingsViewTest, DecisionModelKeyNeverShowsAndTheRetiredHostIsBlanked) {
  repos::SettingsDocument d = doc();
  d.system.korrin.api_key = "__KEYRING__";
  d.system.korrin.enabled = true;
  d.system.korrin.allow_remote = true;
  d.system.korrin.base_url = "http://" + std::string(types::kLegacyInternalHost) + ":8080/v1";
  auto shown = view(d);
  EXPECT_EQ(shown["system"]["korrin"]["apiKey"], "");
  EXPECT_EQ(shown["system"]["korrin"]["apiKeyConfigured"], false);
  EXPECT_EQ(shown["system"]["korrin"]["enabled"], false);
  EXPECT_EQ(shown["system"]["korrin"]["baseUrl"], "");
  EXPECT_EQ(shown["system"]["korrin"]["allowRemote"], false);

  d.system.korrin.api_key = "kr-secret";
  shown = view(d);
  EXPECT_EQ(shown["system"]["korrin"]["apiKeyConfigured"], true);
  EXPECT_EQ(shown.dump().find("kr-secret"), std::string::npos);
}

}  // namespace settings_view_test
}  // namespace hadrel::app::settings
