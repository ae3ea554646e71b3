// A core state on a migrated main store with an initialised vault: what the
// settings commands and the settings port work on.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <hadrel_core/core_state.hpp>
#include <hadrel_credentials/vault_state.hpp>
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

  std::shared_ptr<core::CoreState> core_;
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
