#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_repos/sessions.hpp>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace run_journal_test {

class RunJournal : public repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    for (const char* sid : {"s1", "s2"}) {
      ASSERT_TRUE(conn().execute_with("INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?, 't', 1, 1)",
                                      std::string_view(sid)));
    }
    ASSERT_TRUE(insert_agent_run(conn(), NewAgentRun{.run_id = "r1", .session_id = "s1", .mode = "w"}, "{}", 1));
    ASSERT_TRUE(insert_agent_run(conn(), NewAgentRun{.run_id = "r2", .session_id = "s2", .mode = "w"}, "{}", 1));
  }
};

TEST_F(RunJournal, AppendsKeepOrderAndStoreSortedCompactPayloads) {
  nlohmann::json payload = nlohmann::json::object();
  payload["z"] = 1;
  payload["a"] = "x";
  auto first = append_run_event(conn(), "r1", "s1", "job.status", 1, 0, payload, 10);
  auto second = append_run_event(conn(), "r2", "s2", "job.status", 1, 0, nullptr, 11);
  ASSERT_TRUE(first && second);
  EXPECT_GT(second->journal_id, first->journal_id);
  auto stored = conn().query_row("SELECT payload_json FROM run_events WHERE journal_id = ?",
                                 *db::db_params(first->journal_id));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->get_string(0), R"({"a":"x","z":1})");
}

TEST_F(RunJournal, ReplayAfterACursorWithFilters) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 6; ++i) {
    const bool first_run = i % 2 == 0;
    auto e = append_run_event(conn(), first_run ? "r1" : "r2", first_run ? "s1" : "s2", "e", 0, 0, {{"i", i}}, i);
    ASSERT_TRUE(e);
    ids.push_back(e->journal_id);
  }
  struct Case {
    RunEventQuery query;
    std::vector<int> expected;  // payload "i" values
  };
  const std::vector<Case> cases = {
      {{.cursor = -5}, {0, 1, 2, 3, 4, 5}},
      {{.cursor = ids[1]}, {2, 3, 4, 5}},
      {{.cursor = ids[1], .session_id = "s1"}, {2, 4}},
      {{.cursor = 0, .run_id = "r2"}, {1, 3, 5}},
      {{.cursor = 0, .session_id = "s1", .run_id = "r2"}, {}},
      {{.cursor = 0, .limit = 0}, {0}},
      {{.cursor = ids[2], .limit = 5000}, {3, 4, 5}},
  };
  for (const Case& c : cases) {
    auto list = list_run_events_after(conn(), c.query);
    ASSERT_TRUE(list) << list.error().text();
    std::vector<int> got;
    for (const auto& e : *list) got.push_back(e.payload["i"].get<int>());
    EXPECT_EQ(got, c.expected) << "cursor " << c.query.cursor;
  }
  // Paging by the last journal id seen walks the whole journal once.
  std::vector<int> paged;
  RunEventQuery page{.cursor = 0, .limit = 4};
  for (;;) {
    auto list = list_run_events_after(conn(), page);
    ASSERT_TRUE(list);
    if (list->empty()) break;
    for (const auto& e : *list) paged.push_back(e.payload["i"].get<int>());
    page.cursor = list->back().journal_id;
  }
  EXPECT_EQ(paged, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(RunJournal, UnparsablePayloadFailsTheRead) {
  ASSERT_TRUE(append_run_event(conn(), "r1", "s1", "e", 0, 0, nullptr, 1));
  ASSERT_TRUE(conn().execute("UPDATE run_events SET payload_json = 'not json'"));
  auto list = list_run_events_after(conn(), {});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind(), db::DbErrorKind::Conversion);
}

TEST_F(RunJournal, CustomAndAuxiliaryEvents) {
  auto blank = append_custom_run_event(conn(), "missing", "s1", "  ", nullptr);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "invalid parameter: custom event type is required");
  auto other = append_custom_run_event(conn(), "r1", "s2", "x", nullptr);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "invalid parameter: custom event session does not match run");
  auto custom = append_custom_run_event(conn(), "r1", "s1", " x", nullptr);
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->event_type, " x");
  EXPECT_EQ(custom->state_version, 1);
  auto aux = transition_agent_run(conn(), "r1", "s1", "session.compacted", nullptr);
  ASSERT_TRUE(aux);
  EXPECT_EQ(aux->generation, 0);
  EXPECT_EQ(aux->state_version, 0);
}

TEST_F(RunJournal, DeliveredArtifactsAreOneTransaction) {
  auto three = append_delivered_artifact_events(conn(), "r1", "s1", {{{"n", 1}}, {{"n", 2}}, {{"n", 3}}});
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0].created_at, (*three)[2].created_at);
  EXPECT_EQ((*three)[1].journal_id, (*three)[0].journal_id + 1);
  // An invalid UTF-8 payload cannot be serialised: nothing of the batch remains.
  auto failed = append_delivered_artifact_events(conn(), "r1", "s1", {{{"n", 4}}, {{"n", "\xff"}}, {{"n", 6}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), db::DbErrorKind::Conversion);
  auto all = list_run_events_after(conn(), {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
}

TEST_F(RunJournal, TelemetryEnvironmentAndPrimaryCause) {
  ASSERT_TRUE(append_run_event(conn(), "r1", "s1", "telemetry.context", 0, 0, {{"environment", "old"}}, 1));
  ASSERT_TRUE(append_run_event(conn(), "r1", "s1", "telemetry.context", 0, 0, {{"environment", "new"}}, 2));
  EXPECT_EQ(latest_run_telemetry_environment(conn(), "r1").value(), std::optional<std::string>("new"));
  ASSERT_TRUE(append_run_event(conn(), "r1", "s1", "telemetry.context", 0, 0, {{"environment", "  "}}, 3));
  EXPECT_EQ(latest_run_telemetry_environment(conn(), "r1").value(), std::optional<std::string>());

  EXPECT_EQ(get_run_primary_cause_event(conn(), "r1").value(), std::optional<RunJournalEntry>());
  auto cause = append_run_event(conn(), "r1", "s1", "tool.execution.failed", 1, 0, {{"tool", "x"}}, 4);
  ASSERT_TRUE(cause);
  ASSERT_TRUE(conn().execute_with("UPDATE agent_runs SET primary_cause_journal_id = ? WHERE run_id = 'r1'",
                                  cause->journal_id));
  EXPECT_EQ(get_run_primary_cause_event(conn(), "r1").value(), std::optional<RunJournalEntry>(*cause));
}

}  // namespace run_journal_test
}  // namespace hadrel::repos
