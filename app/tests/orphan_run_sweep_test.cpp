#include <hadrel_lib/boot/orphan_run_sweep.hpp>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_util/clock.hpp>

#include "../../components/hadrel-repos/tests/repos_test_store.hpp"

namespace hadrel::app {
namespace orphan_run_sweep_test {

class OrphanRunSweep : public repos::repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    auto core = db::migrate_main_store(path_);
    ASSERT_TRUE(core);
    state_.paths = util::derive_host_paths(dir_);
    state_.paths.db_path = path_;
    state_.connection = std::make_shared<core::CoreConnection>(std::move(*core));
    exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 1, 1)");
    now_ = util::now_unix_ms();
  }
  void exec(const std::string& sql) { ASSERT_TRUE(conn().execute(sql)) << sql; }
  void add_run(std::string_view id, std::string_view status, std::int64_t heartbeat_age, std::int64_t update_age,
               std::int64_t created = 1) {
    exec(fmt::format("INSERT INTO agent_runs (run_id, session_id, source, status, mode, created_at, updated_at, "
                     "heartbeat_at) VALUES ('{}', 's1', 'local', '{}', 'work', {}, {}, {})",
                     id, status, created, now_ - update_age, now_ - heartbeat_age));
  }
  void add_wait(std::string_view run, std::int64_t generation) {
    exec(fmt::format("INSERT INTO run_waits (wait_id, run_id, session_id, generation, kind, tool_call_id, "
                     "action_sha256, request_json, continuation_json, resume_key, status, created_at, updated_at) "
                     "VALUES ('w-{0}-{1}', '{0}', 's1', {1}, 'question', 'c', 'a', '{{}}', '{{}}', 'k-{0}-{1}', "
                     "'pending', 1, 1)",
                     run, generation));
  }
  std::string status_of(std::string_view run) {
    auto row = conn().query_row(fmt::format("SELECT status FROM agent_runs WHERE run_id = '{}'", run));
    return row && *row ? (*row)->get_string(0).value_or("?") : "?";
  }
  std::vector<repos::MessageRecord> messages() { return repos::list_session_messages(conn(), "s1").value(); }

  core::CoreState state_;
  std::int64_t now_ = 0;
};

TEST_F(OrphanRunSweep, StaleRunsCloseAsLostWithOneMessageEachInCreationOrder) {
  add_run("r-stale-b", "running", 90'001 + 5'000, 90'001 + 5'000, 2);
  add_run("r-stale-a", "queued", 90'001 + 5'000, 90'001 + 5'000, 1);
  add_run("r-fresh", "running", 89'000, 95'000);
  EXPECT_EQ(sweep_orphan_runs(state_, kDefaultOrphanRunStaleMs, std::nullopt), 2u);
  EXPECT_EQ(status_of("r-stale-a"), "lost");
  EXPECT_EQ(status_of("r-stale-b"), "lost");
  EXPECT_EQ(status_of("r-fresh"), "running");
  auto row = conn().query_row("SELECT error_code, error_message FROM agent_runs WHERE run_id = 'r-stale-a'");
  EXPECT_EQ((*row)->get_string(0).value(), "INTERNAL");
  EXPECT_EQ((*row)->get_string(1).value(), "run orphaned: host restarted before completion");

  const auto written = messages();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].run_id, "r-stale-a");
  EXPECT_EQ(written[1].run_id, "r-stale-b");
  EXPECT_EQ(written[0].role, "assistant");
  EXPECT_EQ(written[0].content, "run orphaned: host restarted before completion");
  EXPECT_EQ(written[0].source, "\nrun_error:INTERNAL");

  EXPECT_EQ(sweep_orphan_runs(state_, kDefaultOrphanRunStaleMs, std::nullopt), 0u);  // idempotent
  EXPECT_EQ(messages().size(), 2u);
}

TEST_F(OrphanRunSweep, LiveWaitsOfTheCurrentGenerationSurvive) {
  add_run("r-waiting", "waiting_user", 500'000, 500'000);
  add_wait("r-waiting", 0);
  add_run("r-old-wait", "waiting_user", 500'000, 500'000);
  exec("UPDATE agent_runs SET generation = 2 WHERE run_id = 'r-old-wait'");
  add_wait("r-old-wait", 1);
  EXPECT_EQ(sweep_orphan_runs(state_, kDefaultOrphanRunStaleMs, std::nullopt), 1u);
  EXPECT_EQ(status_of("r-waiting"), "waiting_user");
  EXPECT_EQ(status_of("r-old-wait"), "lost");
}

TEST_F(OrphanRunSweep, RecoveryDocumentClosesRunsInFlightAtTheExit) {
  add_run("r-exit", "running", 5'000, 6'000);     // recent, but nothing since the exit
  add_run("r-after", "running", 100, 100);        // active after the exit
  add_run("r-other", "running", 5'000, 6'000);    // not named, not stale
  repos::InterruptedRunRecovery recovery{now_ - 1'000, {"r-exit", "r-after"}};
  EXPECT_EQ(sweep_orphan_runs(state_, kDefaultOrphanRunStaleMs, recovery), 1u);
  EXPECT_EQ(status_of("r-exit"), "lost");
  EXPECT_EQ(status_of("r-after"), "running");
  EXPECT_EQ(status_of("r-other"), "running");
  const auto written = messages();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].content, "CORE_PROCESS_EXIT");
  EXPECT_EQ(written[0].source, "\nrun_error:CORE_PROCESS_EXIT");
}

TEST(OrphanRunStaleMs, EnvironmentValues) {
  struct Case {
    const char* value;
    std::int64_t ms;
  };
  for (const Case& c : {Case{nullptr, 90'000}, Case{"0", 90'000}, Case{"-5", 90'000}, Case{"abc", 90'000},
                        Case{"+", 90'000}, Case{"++5", 90'000}, Case{" +120000 ", 120'000}, Case{"1", 1},
                        Case{"99999999999999999999", 90'000}}) {
    if (c.value) {
      ::setenv("HADREL_ORPHAN_RUN_STALE_MS", c.value, 1);
    } else {
      ::unsetenv("HADREL_ORPHAN_RUN_STALE_MS");
    }
    EXPECT_EQ(orphan_run_stale_ms(), c.ms) << (c.value ? c.value : "unset");
  }
  ::unsetenv("HADREL_ORPHAN_RUN_STALE_MS");
}

}  // namespace orphan_run_sweep_test
}  // namespace hadrel::app
