#include <hadrel_lib/tools/shell/written_files_store.hpp>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <hadrel_agent_core/shell/written_files.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_core/session_artifacts.hpp>
#include <hadrel_db/main_store_migration.hpp>

#include "shell_test_support.hpp"

namespace hadrel::app::shell_tool {
namespace {

using WrittenFilesStore = test_support::ShellToolTest;

TEST_F(WrittenFilesStore, RegistrationsReachTheSessionStoreAndSurviveARestart) {
  auto conn = db::migrate_main_store((dir_ / "hadrel.sqlite").string());
  ASSERT_TRUE(conn) << conn.error().text();
  auto state = std::make_shared<core::CoreState>();
  state->connection = std::make_shared<core::CoreConnection>(std::move(*conn));
  {
    auto lock = core::core_db_lock(*state);
    ASSERT_TRUE(lock->execute("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 1, 1)"));
  }
  ASSERT_TRUE(install_session_hooks(state));

  const auto file = dir_ / "work" / "out.docx";
  std::ofstream(file) << "x";
  agent_core::register_written_file("s1", "run-1", file.string());
  agent_core::register_written_file("s1", "run-2", file.string());
  auto stored = core::load_session_artifacts(*state, "s1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, std::vector<std::string>{file.string()});
  {
    auto lock = core::core_db_lock(*state);
    auto run = lock->query_row("SELECT created_by_run FROM session_artifacts WHERE session_id = 's1'");
    ASSERT_TRUE(run && *run);
    EXPECT_EQ((*run)->get_string(0).value(), "run-2");
  }

  // A fresh process knows nothing in memory: the stored rows answer.
  agent_core::forget_session_written_files("s1");
  EXPECT_TRUE(agent_core::is_written_file("s1", file.string()));
  EXPECT_TRUE(core::session_artifact_exists(*state, "s1", file.string()).value());
  EXPECT_FALSE(core::session_artifact_exists(*state, "s1", "/elsewhere").value());

  // With the core state gone the hooks answer nothing.
  agent_core::forget_session_written_files("s1");
  state.reset();
  EXPECT_FALSE(agent_core::is_written_file("s1", file.string()));
}

}  // namespace
}  // namespace hadrel::app::shell_tool
