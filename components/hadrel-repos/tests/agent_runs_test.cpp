#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_repos/sessions.hpp>

#include <sqlite3.h>

#include <functional>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace agent_runs_test {

class AgentRuns : public repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    auto session = create_session(conn(), std::string_view("t"), std::nullopt, "completed", "work");
    ASSERT_TRUE(session);
    session_id_ = session->id;
    NewAgentRun run{.run_id = "r1", .session_id = session_id_, .mode = "work"};
    ASSERT_TRUE(insert_agent_run(conn(), run, "{}", 1000));
  }
  AgentRunRecord run() {
    auto found = get_agent_run(conn(), "r1");
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : AgentRunRecord{};
  }
  db::DbResult<std::optional<RunJournalEntry>> move(std::int64_t version, RunStatus to,
                                                    const nlohmann::json& payload = nlohmann::json::object()) {
    return commit_agent_run_transition(conn(), "r1", version, to, payload, std::nullopt);
  }
  std::string session_id_;
};

TEST_F(AgentRuns, NewRunReadsBackAccepted) {
  AgentRunRecord r = run();
  EXPECT_EQ(r.status, RunStatus::accepted);
  EXPECT_EQ(r.state_version, 1);
  EXPECT_EQ(r.generation, 0);
  EXPECT_EQ(r.heartbeat_at, 1000);
  EXPECT_EQ(r.created_at, 1000);
  EXPECT_EQ(r.updated_at, 1000);
  EXPECT_EQ(r.started_at, std::nullopt);
  EXPECT_EQ(r.finished_at, std::nullopt);
  auto missing = get_agent_run(conn(), "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(AgentRuns, AppliedChangesBumpTheVersionAndJournalEachStep) {
  auto e1 = move(1, RunStatus::running);
  ASSERT_TRUE(e1 && *e1) << (e1 ? "" : e1.error().text());
  const auto started = run().started_at;
  ASSERT_TRUE(started);
  auto e2 = move(2, RunStatus::waiting_user, {{"reason", "ask"}});
  ASSERT_TRUE(e2 && *e2);
  auto e3 = move(3, RunStatus::running, {{"code", 7}, {"providerId", "p"}});
  ASSERT_TRUE(e3 && *e3);
  AgentRunRecord r = run();
  EXPECT_EQ(r.state_version, 4);
  EXPECT_EQ(r.started_at, started);
  EXPECT_EQ(r.cancel_reason, "ask");
  EXPECT_EQ(r.error_code, std::nullopt);
  EXPECT_EQ(r.provider_id, "p");
  EXPECT_EQ((*e1)->event_type, "run.running");
  EXPECT_EQ((*e2)->event_type, "run.waiting_user");
  EXPECT_EQ((*e3)->state_version, 4);
  auto journal = list_run_events_after(conn(), RunEventQuery{.run_id = "r1"});
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->size(), 3u);
  EXPECT_EQ((*journal)[2], **e3);

  auto done = move(4, RunStatus::succeeded);
  ASSERT_TRUE(done && *done);
  EXPECT_TRUE(run().finished_at);
  // Terminal statuses absorb later requests without writing.
  auto ignored = move(5, RunStatus::failed, {{"code", "X"}});
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(*ignored);
  EXPECT_EQ(run().state_version, 5);
  EXPECT_EQ(run().error_code, std::nullopt);
}

TEST_F(AgentRuns, RefusedAndIgnoredRequests) {
  struct Case {
    std::vector<RunStatus> path;  // applied first
    RunStatus request;
    std::string error;  // empty: absent result
  };
  const std::vector<Case> cases = {
      {{RunStatus::cancel_requested}, RunStatus::succeeded,
       "invalid parameter: illegal run transition: cancel_requested -> succeeded"},
      {{RunStatus::running, RunStatus::verifying}, RunStatus::cancel_requested,
       "invalid parameter: illegal run transition: verifying -> cancel_requested"},
      {{RunStatus::running, RunStatus::waiting_user}, RunStatus::waiting_approval,
       "invalid parameter: illegal run transition: waiting_user -> waiting_approval"},
      {{}, RunStatus::succeeded, "invalid parameter: illegal run transition: accepted -> succeeded"},
      {{RunStatus::running}, RunStatus::running, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = fmt::format("case{}", n++);
    ASSERT_TRUE(insert_agent_run(conn(), NewAgentRun{.run_id = id, .session_id = session_id_, .mode = "w"}, "{}", 1));
    std::int64_t version = 1;
    for (RunStatus step : c.path) {
      ASSERT_TRUE(commit_agent_run_transition(conn(), id, version++, step, nullptr, std::nullopt));
    }
    auto result = commit_agent_run_transition(conn(), id, version, c.request, {{"providerId", "new"}}, std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(result);
      EXPECT_FALSE(*result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
    }
    auto stored = get_agent_run(conn(), id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->state_version, version);
    EXPECT_EQ((*stored)->provider_id, std::nullopt);
  }
}

TEST_F(AgentRuns, StaleVersionFromAnotherConnectionIsAConflict) {
  auto other = db::open_db_connection(path_);
  ASSERT_TRUE(other);
  ASSERT_TRUE(set_agent_run_status(*other, "r1", RunStatus::running, nullptr));
  auto lost = move(1, RunStatus::queued);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "invalid parameter: state version conflict for r1: expected 1, current 2");
  EXPECT_EQ(run().status, RunStatus::running);
}

// Another writer commits between this writer's read and its UPDATE.
TEST_F(AgentRuns, CasLostToAConcurrentWriterBetweenReadAndUpdate) {
  auto other = db::open_db_connection(path_);
  ASSERT_TRUE(other);
  struct Hook {
    db::DbConnection* other;
    bool fired = false;
  } hook{&*other};
  sqlite3_trace_v2(
      conn().handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* stmt, void*) -> int {
        auto* h = static_cast<Hook*>(ctx);
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        if (!h->fired && sql && std::string_view(sql).starts_with("UPDATE agent_runs")) {
          h->fired = true;
          EXPECT_TRUE(set_agent_run_status(*h->other, "r1", RunStatus::queued, nullptr));
        }
        return 0;
      },
      &hook);
  auto lost = update_agent_run_cas(conn(), "r1", 1, RunStatus::running, nullptr, std::nullopt);
  sqlite3_trace_v2(conn().handle(), 0, nullptr, nullptr);
  ASSERT_TRUE(hook.fired);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "invalid parameter: state version conflict for r1: expected 1");
  EXPECT_EQ(run().status, RunStatus::queued);
  auto journal = list_run_events_after(conn(), RunEventQuery{.run_id = "r1"});
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->size(), 1u);
  EXPECT_EQ((*journal)[0].event_type, "run.queued");
}

TEST_F(AgentRuns, GenerationGuardAndRowDecoding) {
  ASSERT_TRUE(commit_agent_run_transition(conn(), "r1", 1, RunStatus::running, nullptr, 3));
  auto superseded = set_agent_run_status_for_generation(conn(), "r1", 2, RunStatus::failed, nullptr);
  ASSERT_TRUE(superseded);
  EXPECT_FALSE(*superseded);
  auto current = set_agent_run_status_for_generation(conn(), "r1", 3, RunStatus::failed, {{"message", "boom"}});
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->generation, 3);
  EXPECT_EQ(run().error_message, "boom");

  ASSERT_TRUE(conn().execute("UPDATE agent_runs SET status = 'Running' WHERE run_id = 'r1'"));
  auto unknown = get_agent_run(conn(), "r1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "invalid parameter: unknown run status: Running");
}

TEST_F(AgentRuns, SessionListIsOrderedByCreationThenId) {
  for (auto [id, at] : {std::pair{"b", 5}, std::pair{"a", 5}, std::pair{"c", 1}}) {
    ASSERT_TRUE(insert_agent_run(conn(), NewAgentRun{.run_id = id, .session_id = session_id_, .mode = "w"}, "{}", at));
  }
  auto list = list_session_agent_runs(conn(), session_id_);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& r : *list) ids.push_back(r.run_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b", "r1"}));
}

}  // namespace agent_runs_test
}  // namespace hadrel::repos
