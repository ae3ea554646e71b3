// A core state on a migrated main store with an initialised vault: what the
// settings commands and the settings port work on.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <hadrel_core/core_state.hpp>
#include <hadrel_credentials/vault_state.hpp>
#include <hadrel_lib/host/credential_secret_store.hpp>
#include <hadrel_lib/host/product_dispatch/settings_commands.hpp>
#include <hadrel_repos/providers_repo.hpp>
#include <hadrel_types/edition.hpp>

#include "../../components/hadrel-core/tests/core_test_store.hpp"

namespace hadrel::app::settings_store_fixture {

class SettingsStoreTest : public core::core_test_store::CoreStateStore {
 protected:
  void SetUp() override {
    CoreStateStore::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(credentials::vault::init(dir_));
    // Shared handle on the fixture's own state, as the dispatch context and the port take it.
    core_ = std::shared_ptr<core::CoreState>(std::shared_ptr<void>(), &state_);
  }
  void TearDown() override {
    core_.reset();
    credentials::vault::vault_restore(std::nullopt);
    CoreStateStore::TearDown();
  }

  // A stored provider "id" with the key as given and one model "m".
  void save_provider(const std::string& id, const std::string& key) {
    repos::Provider p;
    p.id = id;
    p.name = id;
    p.base_url = "https://api.example.com/v1";
    p.api_key = key;
    p.model = "m";
    CredentialSecretStore secrets;
    ASSERT_TRUE(repos::save_provider(conn(), p, secrets));
  }

  std::shared_ptr<core::CoreState> core_;
};

// The settings commands over the fixture's store.
class SettingsCommandStoreTest : public SettingsStoreTest {
 protected:
  void SetUp() override {
    SettingsStoreTest::SetUp();
    context_.core = core_;
  }
  // One command run to its end on a loop of its own.
  product_dispatch::CommandResult run(std::string_view name, nlohmann::json args) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(
        io, product_dispatch::handle_settings_command(name, std::move(args), context_), boost::asio::use_future);
    io.run();
    return future.get();
  }
  product_dispatch::DispatchContext context_;
};

// Points the model gateway's base URL at a loopback URL while it lives.
class GatewayBaseOverride {
 public:
  explicit GatewayBaseOverride(const std::string& url) {
    if (const char* old = std::getenv(types::kLlmGatewayBaseEnv)) old_ = old;
    setenv(types::kLlmGatewayBaseEnv, url.c_str(), 1);
  }
  ~GatewayBaseOverride() {
    if (old_) {
      setenv(types::kLlmGatewayBaseEnv, old_->c_str(), 1);
    } else {
      unsetenv(types::kLlmGatewayBaseEnv);
    }
  }
  GatewayBaseOverride(const GatewayBaseOverride&) = delete;
  GatewayBaseOverride& operator=(const GatewayBaseOverride&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace hadrel::app::settings_store_fixture
