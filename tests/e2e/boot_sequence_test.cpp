// Boot of the real binary over stored state: crash repair, system tasks, the
// vault check, and restarts on the same data directory.
#include <fstream>

#include <fmt/format.h>

#include <hadrel_db/connection.hpp>
#include <hadrel_util/clock.hpp>

#include "core_fixture.hpp"

namespace tolvane::e2e {
namespace {

class BootSequence : public ::testing::Test {
 protected:
  // Boots once so the store exists, then stops.
  void boot_and_stop() {
    auto core = start_core(core_env(dir_.path()));
    ASSERT_TRUE(core->read_line().has_value()) << core->stderr_text();
    core->close_stdin();
    ASSERT_EQ(core->wait_exit(), 0) << core->stderr_text();
  }
  void exec(const std::string& sql) {
    auto conn = hadrel::db::open_db_connection(db_path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute(sql)) << sql;
  }
  std::string scalar(const std::string& sql) {
    auto conn = hadrel::db::open_db_connection(db_path());
    auto row = conn->query_row(sql);
    if (!row || !*row) return "<none>";
    const auto& value = (*row)->values().at(0);
    return value.is_null() ? "<null>" : (*row)->get_string(0).value_or(std::to_string((*row)->get_i64(0).value_or(-1)));
  }
  std::string db_path() const { return dir_.path() + "/db/hadrel.sqlite"; }

  testing::TempDir dir_;
};

TEST_F(BootSequence, EmptyDirectoryBootsAndSeedsTheSystemTask) {
  boot_and_stop();
  EXPECT_EQ(scalar("SELECT id FROM scheduled_tasks"), "sys-dream-v2");
  EXPECT_EQ(scalar("SELECT count(*) FROM scheduled_tasks"), "1");
  boot_and_stop();  // a restart changes nothing
  EXPECT_EQ(scalar("SELECT count(*) FROM scheduled_tasks"), "1");
}

TEST_F(BootSequence, StaleActiveRunsCloseAsLostAndFreshOnesStay) {
  boot_and_stop();
  const std::int64_t now = hadrel::util::now_unix_ms();
  exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 1, 1)");
  exec(fmt::format("INSERT INTO agent_runs (run_id, session_id, source, status, mode, created_at, updated_at, "
                   "heartbeat_at) VALUES ('r-stale', 's1', 'local', 'running', 'work', 1, {0}, {0})",
                   now - 200'000));
  exec(fmt::format("INSERT INTO agent_runs (run_id, session_id, source, status, mode, created_at, updated_at, "
                   "heartbeat_at) VALUES ('r-fresh', 's1', 'local', 'running', 'work', 2, {0}, {0})",
                   now - 1'000));
  exec("INSERT INTO subagent_runs (id, parent_run_id, session_id, agent_type, status, task, created_at, updated_at) "
       "VALUES ('sa1', 'r-fresh', 's1', 'general', 'running', 'x', 1, 1)");

  auto core = start_core(core_env(dir_.path()));
  ASSERT_TRUE(core->read_line().has_value()) << core->stderr_text();
  core->close_stdin();
  ASSERT_EQ(core->wait_exit(), 0);
  EXPECT_NE(core->stderr_text().find("[tolvane-core] orphan run sweep: 1 run(s) marked lost"), std::string::npos)
      << core->stderr_text();

  EXPECT_EQ(scalar("SELECT status FROM agent_runs WHERE run_id = 'r-stale'"), "lost");
  EXPECT_EQ(scalar("SELECT status FROM agent_runs WHERE run_id = 'r-fresh'"), "running");
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE session_id = 's1'"), "1");
  EXPECT_EQ(scalar("SELECT content FROM messages WHERE run_id = 'r-stale'"),
            "run orphaned: host restarted before completion");
  EXPECT_EQ(scalar("SELECT status FROM subagent_runs WHERE id = 'sa1'"), "lost");
}

TEST_F(BootSequence, DamagedVaultRowStopsTheBootWithItsCode) {
  boot_and_stop();
  exec("INSERT INTO secret_vault (id, kind, ciphertext, nonce, key_version, updated_at) "
       "VALUES ('cred:p', 'local_credential', x'00112233445566778899aabbccddeeff00', x'000000000000000000000000', 2, 1)");
  auto core = start_core(core_env(dir_.path()));
  EXPECT_FALSE(core->read_line().has_value());
  EXPECT_EQ(core->wait_exit(), 1);
  EXPECT_NE(core->stderr_text().find("TOLVANE_VAULT_STORAGE_UNAVAILABLE"), std::string::npos) << core->stderr_text();
}

// The log directory belongs to the directories whose failure is only
// reported; the store and the user's folders are still usable, so the core
// serves without a log file.
TEST_F(BootSequence, APlainFileWhereTheLogDirectoryBelongsOnlyCostsTheLogFile) {
  {
    std::ofstream blocker(dir_.path() + "/logs");
    blocker << "not a directory";
  }
  auto core = start_core(core_env(dir_.path()));
  ASSERT_TRUE(core->read_line().has_value()) << core->stderr_text();
  ASSERT_TRUE(core->write_line(R"({"jsonrpc":"2.0","id":1,"method":"health"})"));
  const auto answer = core->read_line();
  ASSERT_TRUE(answer.has_value()) << core->stderr_text();
  EXPECT_EQ(nlohmann::json::parse(*answer)["id"], 1);
  core->close_stdin();
  EXPECT_EQ(core->wait_exit(), 0);
  const std::string diagnostics = core->stderr_text();
  EXPECT_NE(diagnostics.find("[tolvane] ensure data dirs failed: create directory " + dir_.path() + "/logs"),
            std::string::npos)
      << diagnostics;
  EXPECT_NE(diagnostics.find("[tolvane] file logging unavailable: "), std::string::npos) << diagnostics;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM scheduled_tasks WHERE id = 'sys-dream-v2'"), "1");
}

TEST_F(BootSequence, MissingResourceDirectoryIsAnnouncedAfterTwoSeconds) {
  auto env = core_env(dir_.path());
  env["HADREL_RESOURCE_DIR"] = dir_.path();  // no builtin-skills/ here
  auto core = start_core(env);
  ASSERT_TRUE(core->read_line().has_value());
  auto event = core->read_line();
  ASSERT_TRUE(event.has_value()) << core->stderr_text();
  const auto frame = nlohmann::json::parse(*event);
  EXPECT_EQ(frame["method"], "event.product");
  EXPECT_EQ(frame["params"]["name"], "resource-dir-missing");
  EXPECT_TRUE(frame["params"]["payload"]["tried"].is_array());
  core->close_stdin();
  EXPECT_EQ(core->wait_exit(), 0);
}

}  // namespace
}  // namespace tolvane::e2e
