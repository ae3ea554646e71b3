// A migrated main store with an initialised vault and a core state whose shared
// connection is a second handle on it: what the settings commands and the
// settings port work on.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include <hadrel_core/core_state.hpp>
#include <hadrel_credentials/vault_state.hpp>
#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_util/host_paths.hpp>

#include "../../components/hadrel-repos/tests/repos_test_store.hpp"

namespace hadrel::app::settings_store_fixture {

class SettingsStoreTest : public repos::repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    ASSERT_TRUE(credentials::vault::init(dir_));
    auto second = db::migrate_main_store(path_);
    ASSERT_TRUE(second);
    core_ = std::make_shared<core::CoreState>();
    core_->paths = util::derive_host_paths(dir_);
    core_->paths.db_path = path_;
    core_->connection = std::make_shared<core::CoreConnection>(std::move(*second));
  }
  void TearDown() override {
    core_.reset();
    credentials::vault::vault_restore(std::nullopt);
    MigratedStore::TearDown();
  }

  std::shared_ptr<core::CoreState> core_;
};

}  // namespace hadrel::app::settings_store_fixture
