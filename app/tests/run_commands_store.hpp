// The runs command group over the session command store, with helpers that
// put sessions and runs into it.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include <hadrel_lib/host/product_dispatch/run_commands.hpp>

#include "session_commands_store.hpp"

namespace hadrel::app::product_dispatch::run_commands_store {

// Sessions "s1" and "s2" exist.
class RunCommandStore : public session_commands_store::SessionCommandStore {
 protected:
  void SetUp() override {
    SessionCommandStore::SetUp();
    if (HasFatalFailure()) return;
    add_session("s1");
    add_session("s2");
  }
  CommandResult runs(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, handle_runs_command(context_, name, std::move(args)), boost::asio::use_future);
    io.run();
    return done.get();
  }

  void add_session(const std::string& id) {
    exec(fmt::format("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('{}', 't', 1, 1)", id));
  }
  void add_run(const std::string& run_id, const std::string& session, std::string_view status) {
    exec(fmt::format(
        "INSERT INTO agent_runs (run_id, session_id, source, status, mode, created_at, updated_at) "
        "VALUES ('{}', '{}', 'local', '{}', 'work', 1, 1)",
        run_id, session, status));
  }
};

}  // namespace hadrel::app::product_dispatch::run_commands_store
