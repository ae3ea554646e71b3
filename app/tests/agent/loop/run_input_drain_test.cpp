#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_db/connection.hpp>
#include <hadrel_db/row.hpp>
#include <hadrel_lib/agent/loop/run_input_drain.hpp>

#include "../../../../components/hadrel-repos/tests/repos_test_store.hpp"
#include "../../run_event_recorder.hpp"

namespace hadrel::app::agent_loop {
namespace run_input_drain_test {

using types::RunInputMode;

class RunInputDrain : public repos::repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    if (HasFatalFailure()) return;
    exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 1, 1)");
    exec("INSERT INTO agent_runs (run_id, session_id, source, status, mode, created_at, updated_at) "
         "VALUES ('r1', 's1', 'local', 'running', 'work', 1, 1)");
    run_.session_id = "s1";
    run_.run_id = "r1";
    run_.queued_input = true;
  }
  void exec(const std::string& sql) {
    auto done = conn().execute_batch(sql);
    ASSERT_TRUE(done) << done.error().text();
  }
  // id, stored mode, run id (empty: NULL), priority, position.
  void queue(std::string_view id, std::string_view mode, std::string_view run_id, int priority, int position) {
    exec(fmt::format("INSERT INTO run_input_queue (id, session_id, run_id, mode, text, position, priority, revision, "
                     "created_at, updated_at) VALUES ('{0}', 's1', {1}, '{2}', 'text {0}', {3}, {4}, 1, 5, 5)",
                     id, run_id.empty() ? std::string("NULL") : fmt::format("'{}'", run_id), mode, position,
                     priority));
  }
  std::vector<std::string> column(const std::string& sql) {
    auto rows = conn().query_rows(sql);
    EXPECT_TRUE(rows) << rows.error().text();
    std::vector<std::string> out;
    for (const auto& row : rows.value_or(std::vector<db::DbRow>{})) out.push_back(row.get_string(0).value_or("?"));
    return out;
  }
  std::vector<std::string> queued() { return column("SELECT id FROM run_input_queue ORDER BY id"); }
  std::vector<std::string> messages() { return column("SELECT id FROM messages ORDER BY created_at, id"); }
  std::expected<RunInputDrained, std::string> drain(RunInputMode mode) {
    return drain_run_input(conn(), &sink_, run_, mode, 777);
  }

  RunInputDrainContext run_;
  run_event_recorder::RecordingRunEventSink sink_;
};

TEST_F(RunInputDrain, SteerPolicyAllTakesEveryDueItemInQueueOrderAndAnnouncesThem) {
  queue("qa", "steer", "", 0, 3072);
  queue("qb", "steer", "r1", 5, 4096);   // higher priority first
  queue("qc", "steer", "  ", 0, 1024);   // blank run id counts as unbound
  queue("qd", "steer", "r-other", 9, 1);  // another run's item stays
  queue("qe", "followUp", "", 0, 1);      // another mode stays
  run_.steer_policy = "all";
  int told = 0;
  run_.user_input_arrived = [&told] { ++told; };

  auto drained = drain(RunInputMode::steer);
  ASSERT_TRUE(drained) << drained.error();
  EXPECT_EQ(drained->count, 3u);
  EXPECT_EQ(queued(), (std::vector<std::string>{"qd", "qe"}));
  EXPECT_EQ(told, 1);

  auto rows = conn().query_rows("SELECT id, role, content, run_id, source, created_at FROM messages ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].get_string(0).value(), "msg_qa");
  EXPECT_EQ((*rows)[0].get_string(1).value(), "user");
  EXPECT_EQ((*rows)[0].get_string(2).value(), "text qa");
  EXPECT_EQ((*rows)[0].get_string(3).value(), "r1");
  EXPECT_EQ((*rows)[0].get_string(4).value(), "steer");
  EXPECT_EQ((*rows)[0].get_i64(5).value(), 777);

  std::vector<std::string> injected;
  for (const auto& e : sink_.of_type("user_message_injected")) injected.push_back(e["messageId"]);
  EXPECT_EQ(injected, (std::vector<std::string>{"msg_qb", "msg_qc", "msg_qa"}));
  auto updates = sink_.of_type("run_queue_update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["reason"], "drained_steer");
  EXPECT_EQ(sink_.types().back(), "run_queue_update");
}

TEST_F(RunInputDrain, PolicyOtherThanAllTakesOneItem) {
  for (const std::string policy : {"oneAtATime", "", "ALL"}) {
    exec("DELETE FROM run_input_queue; DELETE FROM messages;");
    queue("q1", "followUp", "", 0, 2048);
    queue("q2", "followUp", "", 0, 1024);
    run_.follow_up_policy = policy;
    auto drained = drain(RunInputMode::follow_up);
    ASSERT_TRUE(drained) << drained.error();
    EXPECT_EQ(drained->count, 1u) << policy;
    EXPECT_EQ(queued(), (std::vector<std::string>{"q1"})) << policy;
    EXPECT_EQ(messages(), (std::vector<std::string>{"msg_q2"})) << policy;
  }
  EXPECT_EQ(sink_.of_type("user_message_injected").at(0)["source"], "follow_up");
}

TEST_F(RunInputDrain, SwitchOffSkipsSteerAndFollowUpButNotNextTurn) {
  queue("s", "steer", "", 0, 1);
  queue("n1", "nextTurn", "r-other", 0, 1);
  queue("n2", "nextTurn", "", 0, 2);
  run_.queued_input = false;
  run_.run_id = "";  // not even looked at when the switch is off
  auto skipped = drain(RunInputMode::steer);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->count, 0u);
  EXPECT_EQ(queued().size(), 3u);

  run_.run_id = "r1";
  int told = 0;
  run_.user_input_arrived = [&told] { ++told; };
  auto next = drain(RunInputMode::next_turn);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->count, 2u);  // unbounded, whatever run the items name
  EXPECT_EQ(queued(), (std::vector<std::string>{"s"}));
  EXPECT_EQ(told, 0);
  EXPECT_EQ(sink_.of_type("run_queue_update").at(0)["reason"], "drained_next_turn");
}

TEST_F(RunInputDrain, MissingIdentityFailsWithItsText) {
  struct Case {
    std::string session, run, error;
  };
  for (const Case& c : {Case{" ", "r1", std::string(kDrainSessionMissing)},
                        Case{"s1", "\t", std::string(kDrainRunMissing)}}) {
    run_.session_id = c.session;
    run_.run_id = c.run;
    auto drained = drain(RunInputMode::steer);
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error(), c.error);
  }
}

TEST_F(RunInputDrain, JournalEntryOnlyWithBothSwitches) {
  queue("q1", "steer", "", 0, 1);
  queue("q2", "steer", "", 0, 2);
  run_.steer_policy = "all";
  run_.journal_enabled = true;
  run_.journal_drains = false;
  ASSERT_TRUE(drain(RunInputMode::steer));
  EXPECT_TRUE(column("SELECT event_type FROM run_events WHERE event_type LIKE 'run.%drained'").empty());
  EXPECT_EQ(messages().size(), 2u);

  queue("q3", "followUp", "", 0, 1);
  run_.journal_drains = true;
  ASSERT_TRUE(drain(RunInputMode::follow_up));
  auto rows = conn().query_rows("SELECT event_type, payload_json FROM run_events WHERE event_type LIKE 'run.%drained'");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].get_string(0).value(), "run.follow_up_drained");
  EXPECT_EQ(nlohmann::json::parse((*rows)[0].get_string(1).value()),
            (nlohmann::json{{"count", 1}, {"ids", {"q3"}}, {"messageIds", {"msg_q3"}}}));
}

TEST_F(RunInputDrain, ItemChangedMeanwhileUndoesTheWholeDrain) {
  queue("q1", "steer", "", 0, 1);
  queue("q2", "steer", "", 0, 2);
  run_.steer_policy = "all";
  // An edit of q2 lands between the select and the deletes.
  exec("CREATE TEMP TRIGGER edit_q2 AFTER INSERT ON messages BEGIN "
       "UPDATE run_input_queue SET revision = revision + 1 WHERE id = 'q2'; END");
  auto drained = drain(RunInputMode::steer);
  ASSERT_TRUE(drained) << drained.error();
  EXPECT_EQ(drained->count, 0u);
  EXPECT_EQ(queued(), (std::vector<std::string>{"q1", "q2"}));
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(sink_.json().empty());
}

TEST_F(RunInputDrain, DatabaseErrorRollsBackAndReturnsItsText) {
  queue("q1", "steer", "", 0, 1);
  exec("CREATE TEMP TRIGGER refuse AFTER INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto drained = drain(RunInputMode::steer);
  ASSERT_FALSE(drained);
  EXPECT_NE(drained.error().find("disk says no"), std::string::npos) << drained.error();
  EXPECT_EQ(queued(), (std::vector<std::string>{"q1"}));
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(sink_.json().empty());
}

}  // namespace run_input_drain_test
}  // namespace hadrel::app::agent_loop
