// The session command group over a core state on a migrated main store in a
// temporary data directory, with a runner that completes one command.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <hadrel_core/core_state.hpp>
#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_lib/host/product_dispatch/sessions_commands.hpp>
#include <hadrel_util/host_paths.hpp>

#include "../../components/hadrel-repos/tests/repos_test_store.hpp"

namespace hadrel::app::product_dispatch::session_commands_store {

class SessionCommandStore : public repos::repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    if (HasFatalFailure()) return;
    auto second = db::migrate_main_store(path_);
    ASSERT_TRUE(second);
    core_ = std::make_shared<core::CoreState>();
    core_->paths = util::derive_host_paths(dir_);
    core_->paths.db_path = path_;
    core_->connection = std::make_shared<core::CoreConnection>(std::move(*second));
    context_.core = core_;
  }

  void exec(const std::string& sql) { ASSERT_TRUE(conn().execute(sql)) << sql; }

  CommandResult run(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, handle_sessions_command(context_, name, std::move(args)),
                                      boost::asio::use_future);
    io.run();
    return done.get();
  }

  std::shared_ptr<core::CoreState> core_;
  DispatchContext context_;
};

}  // namespace hadrel::app::product_dispatch::session_commands_store
