#include <hadrel_lib/settings/model_ports.hpp>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <hadrel_lib/host/credential_secret_store.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_types/edition.hpp>

#include <fake_llm_server.hpp>

#include "../settings_store_fixture.hpp"

namespace hadrel::app::settings {
namespace model_ports_test {

namespace fake_llm = tolvane::testing::fake_llm;

template <class T>
T complete(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

class ModelPortsTest : public settings_store_fixture::SettingsStoreTest {
 protected:
  void TearDown() override {
    (void)secrets_->seal_credential(conn(), "tolvane-velmora", "");
    SettingsStoreTest::TearDown();
  }
  std::shared_ptr<repos::ProviderSecretStore> secrets_ = std::make_shared<CredentialSecretStore>();
  fake_llm::FakeLlmServer server_;
  settings_store_fixture::GatewayBaseOverride gateway_{server_.url("/gw")};
};

TEST_F(ModelPortsTest, GatewayPortReadsTheKeyFetchesSyncsAndBuildsTheProvider) {
  auto port = make_gateway_model_port(core_, secrets_);
  EXPECT_EQ(port->read_gateway_key().value(), std::nullopt);
  ASSERT_TRUE(secrets_->seal_credential(conn(), "tolvane-velmora", "gw-port-key"));
  EXPECT_EQ(port->read_gateway_key().value(), "gw-port-key");

  fake_llm::FakeReply reply;
  reply.content_type = "application/json";
  reply.chunks = {nlohmann::json{{"data", {{{"id", "gpt-5"}, {"model_type", "llm"}, {"context_length", 200000}}}}}.dump()};
  server_.script("/gw/models", {reply});
  auto catalogue = complete(port->fetch_catalogue("gw-port-key"));
  ASSERT_TRUE(catalogue) << catalogue.error();
  ASSERT_EQ(catalogue->models.size(), 1u);
  EXPECT_EQ(catalogue->models[0].model_id, "gpt-5");
  EXPECT_EQ(port->profile_window("gpt-5"), 200000u);
  port->sync_profiles(*catalogue);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "model-profiles.synced.json"));

  auto provider = complete(port->build_provider("gw-port-key", "gpt-5"));
  ASSERT_TRUE(provider) << provider.error();
  EXPECT_EQ(provider->id, "tolvane-velmora");
  EXPECT_EQ(provider->model, "gpt-5");
  EXPECT_EQ(provider->models, std::vector<std::string>{"gpt-5"});
  auto missing = complete(port->build_provider("gw-port-key", "other"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Velmora 货架上没有模型 other，不会自动改用其它模型");
}

TEST_F(ModelPortsTest, AutoPortChoosesFromTheCatalogueAndTheProfilesOfTheDataDirectory) {
  std::ofstream(dir_ / "model-profiles.override.json")
      << R"({"schemaVersion":1,"autoDefault":"b","profiles":[{"id":"a","tier":"premium","multimodal":false,)"
         R"("reasoning":true,"strengths":[],"priority":30,"desc":""},{"id":"b","tier":"standard","multimodal":true,)"
         R"("reasoning":false,"strengths":[],"priority":20,"desc":""}]})";
  auto port = make_auto_model_port(core_, secrets_);
  agent_setup::GatewayCatalogue catalogue{{{"a", 0}, {"b", 0}}};
  agent_setup::AutoRequest request;
  request.selection = repos::ModelAssignment{"__auto__", ""};
  request.mode = "plan";
  request.catalogue = &catalogue;
  const auto planned = port->choose_auto_model(request);
  EXPECT_EQ(planned.selection, (repos::ModelAssignment{"tolvane-velmora", "a"}));
  EXPECT_EQ(planned.chosen, "a");
  EXPECT_EQ(planned.secondary, "b");
  EXPECT_EQ(planned.preferred_vision, "b");

  request.selection = repos::ModelAssignment{"openai", "gpt-4o"};
  EXPECT_EQ(port->choose_auto_model(request).selection, (repos::ModelAssignment{"openai", "gpt-4o"}));

  ASSERT_TRUE(repos::put_setting_value(conn(), "velmoraModel", std::string("b")));
  EXPECT_EQ(port->resolve_role_model(std::string_view("premium"), &catalogue),
            (repos::ModelAssignment{"tolvane-velmora", "b"}));
  ASSERT_TRUE(repos::put_setting_value(conn(), "modelAssignments",
                                       std::string(R"({"premium":{"providerId":"auto","modelId":""}})")));
  EXPECT_EQ(port->resolve_role_model(std::string_view("premium"), &catalogue), (repos::ModelAssignment{"__auto__", ""}));
}

}  // namespace model_ports_test
}  // namespace hadrel::app::settings
