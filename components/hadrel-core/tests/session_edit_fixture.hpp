// A core state over a migrated store in a temporary data directory, with small
// writers for the rows and session files the deletion and revert tests use.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <hadrel_core/core_state.hpp>

#include "core_test_store.hpp"

namespace hadrel::core::session_edit_fixture {

class SessionEditStore : public core_test_store::CoreStateStore {
 protected:
  void SetUp() override {
    CoreStateStore::SetUp();
    std::filesystem::create_directories(state_.paths.artifacts_dir);
    std::filesystem::create_directories(state_.paths.memory_dir / "sessions");
  }


 public:  // the table-driven cases reach these from their lambdas
  void exec(const std::string& sql) { ASSERT_TRUE(conn().execute(sql)) << sql; }
  std::int64_t count(const std::string& sql) {
    auto row = conn().query_row(sql);
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? (*row)->get_i64(0).value_or(-1) : -1;
  }
  void add_session(const std::string& id) {
    exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('" + id + "', 't', 1, 1)");
  }
  void add_message(const std::string& session, const std::string& id, std::int64_t created_at) {
    exec("INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('" + id + "', '" + session +
         "', 'user', 'x', " + std::to_string(created_at) + ")");
  }
  void add_active_run(const std::string& session) {
    exec("INSERT INTO agent_runs (run_id, session_id, source, status, mode, created_at, updated_at) VALUES ('run-" +
         session + "', '" + session + "', 'local', 'waiting_user', 'work', 1, 1)");
  }
  std::filesystem::path session_file(const std::string& session, const std::string& name) {
    return session_dir(state_, session) / name;
  }
  static void write_file(const std::filesystem::path& path, const std::string& text = "x") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

};

}  // namespace hadrel::core::session_edit_fixture
