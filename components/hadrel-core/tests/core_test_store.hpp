// A core state over a migrated main store in a temporary data directory: the
// shared connection is a second handle on the store the fixture migrated.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include <hadrel_core/core_state.hpp>
#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_util/host_paths.hpp>

#include "../../hadrel-repos/tests/repos_test_store.hpp"

namespace hadrel::core::core_test_store {

class CoreStateStore : public repos::repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    if (HasFatalFailure()) return;
    auto second = db::migrate_main_store(path_);
    ASSERT_TRUE(second);
    state_.paths = util::derive_host_paths(dir_);
    state_.paths.db_path = path_;
    state_.connection = std::make_shared<CoreConnection>(std::move(*second));
  }

 public:  // table-driven cases reach the state from their lambdas
  CoreState state_;
};

}  // namespace hadrel::core::core_test_store
