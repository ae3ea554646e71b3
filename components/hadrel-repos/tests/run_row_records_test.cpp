#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_repos/run_row_records.hpp>

#include <gtest/gtest.h>

#include "row_spec.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace hadrel::repos {
namespace run_row_records_test {

using db::DbValue;

using row_spec::RowSpec;

DbValue text(std::string s) { return DbValue::text(std::move(s)); }
DbValue integer(std::int64_t v) { return DbValue::integer(v); }
DbValue null() { return DbValue::null(); }

RowSpec agent_run_row() {
  RowSpec r;
  r.set("run_id", text("r1"))
      .set("session_id", text("s1"))
      .set("source", text("scheduler"))
      .set("source_ref", text("task-9"))
      .set("status", text("waiting_user"))
      .set("state_version", integer(4))
      .set("generation", integer(2))
      .set("mode", text("anything-goes"))
      .set("input_message_id", null())
      .set("provider_id", text("p"))
      .set("model", null())
      .set("capability_snapshot_json", text("{\"a\":1}"))
      .set("started_at", integer(10))
      .set("finished_at", null())
      .set("heartbeat_at", integer(11))
      .set("error_code", null())
      .set("error_message", null())
      .set("primary_cause_journal_id", integer(77))
      .set("cancel_reason", null())
      .set("leave_json", text("{}"))
      .set("created_at", integer(1))
      .set("updated_at", integer(12));
  return r;
}

TEST(AgentRunRowDecoding, ReadsEveryColumn) {
  auto decoded = decode_agent_run_row(agent_run_row().row());
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->run_id, "r1");
  EXPECT_EQ(decoded->source, types::RunSource::scheduler);
  EXPECT_EQ(decoded->source_ref, "task-9");
  EXPECT_EQ(decoded->status, RunStatus::waiting_user);
  EXPECT_EQ(decoded->state_version, 4);
  EXPECT_EQ(decoded->generation, 2);
  EXPECT_EQ(decoded->mode, "anything-goes");
  EXPECT_EQ(decoded->capability_snapshot_json, "{\"a\":1}");
  EXPECT_EQ(decoded->primary_cause_journal_id, 77);
  EXPECT_EQ(decoded->leave_json, "{}");
  EXPECT_EQ(decoded->heartbeat_at, 11);
  EXPECT_EQ(decoded->model, std::nullopt);
}

TEST(AgentRunRowDecoding, TolerantColumnsNeverFailTheRow) {
  struct Case {
    std::string name;
    RowSpec row;
  };
  const std::vector<Case> cases = {
      {"both missing", agent_run_row().drop("leave_json").drop("primary_cause_journal_id")},
      {"other kinds", agent_run_row()
                          .set("leave_json", DbValue::blob({0xff, 0xfe}))
                          .set("primary_cause_journal_id", text("not a number"))},
      {"null", agent_run_row().set("leave_json", null()).set("primary_cause_journal_id", null())},
  };
  for (const auto& c : cases) {
    auto decoded = decode_agent_run_row(c.row.row());
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().text();
    EXPECT_EQ(decoded->leave_json, std::nullopt) << c.name;
    EXPECT_EQ(decoded->primary_cause_journal_id, std::nullopt) << c.name;
  }
}

TEST(AgentRunRowDecoding, FailuresInReadingOrder) {
  struct Case {
    std::string name;
    RowSpec row;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing run_id", agent_run_row().drop("leave_json").drop("run_id"), "no such column: run_id"},
      {"source in wrong case", agent_run_row().set("source", text("Local")),
       "invalid parameter: unknown run source: Local"},
      // Columns up to session_id are read before the source word is parsed.
      {"unknown source and missing session", agent_run_row().set("source", text("cron")).drop("session_id"),
       "no such column: session_id"},
      // source_ref is read before the status word is parsed.
      {"unknown source before unknown status", agent_run_row().set("source", text("x")).set("status", text("y")),
       "invalid parameter: unknown run source: x"},
      {"unknown status and missing source_ref", agent_run_row().set("status", text("done")).drop("source_ref"),
       "no such column: source_ref"},
      {"unknown status", agent_run_row().set("status", text("done")), "invalid parameter: unknown run status: done"},
      {"null mode", agent_run_row().set("mode", null()), "unexpected NULL for String"},
      {"null generation", agent_run_row().set("generation", null()), "unexpected NULL for i64"},
      {"missing updated_at", agent_run_row().drop("updated_at"), "no such column: updated_at"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_agent_run_row(c.row.row());
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().text(), c.error) << c.name;
  }
}

TEST(AgentRunRowDecoding, EverySourceWordDecodes) {
  for (std::string word : {"local", "scheduler", "channel", "subagent", "plan_step", "api"}) {
    auto decoded = decode_agent_run_row(agent_run_row().set("source", text(word)).row());
    ASSERT_TRUE(decoded) << word;
    EXPECT_EQ(types::word_of(decoded->source), word);
  }
}

TEST(AgentRunRowDecoding, ColumnNamesMatchIgnoringCase) {
  RowSpec r = agent_run_row();
  for (auto& [name, value] : r.columns) {
    if (name == "run_id") name = "RUN_ID";
  }
  auto decoded = decode_agent_run_row(r.row());
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->run_id, "r1");
}

RowSpec run_event_row(DbValue payload) {
  RowSpec r;
  r.set("journal_id", integer(5))
      .set("run_id", text("r1"))
      .set("session_id", text("s1"))
      .set("event_type", text("telemetry.context"))
      .set("state_version", integer(3))
      .set("generation", integer(1))
      .set("schema_version", integer(1))
      .set("payload_json", std::move(payload))
      .set("created_at", integer(9));
  return r;
}

TEST(RunEventRowDecoding, PayloadIsParsedAtOnce) {
  auto null_payload = decode_run_event_row(run_event_row(text("null")).row());
  ASSERT_TRUE(null_payload) << null_payload.error().text();
  EXPECT_TRUE(null_payload->payload.is_null());
  EXPECT_EQ(null_payload->event_type, "telemetry.context");
  EXPECT_EQ(null_payload->journal_id, 5);

  auto object = decode_run_event_row(run_event_row(text(R"({"b":1,"a":[true]})")).row());
  ASSERT_TRUE(object);
  EXPECT_EQ(object->payload["a"][0], true);

  for (std::string bad : {"", "{", "1 2"}) {
    auto decoded = decode_run_event_row(run_event_row(text(bad)).row());
    ASSERT_FALSE(decoded) << bad;
    EXPECT_EQ(decoded.error().kind(), db::DbErrorKind::Conversion) << bad;
    EXPECT_TRUE(decoded.error().text().starts_with("conversion failure: ")) << bad;
  }
  // The payload is read first, so a broken payload hides a missing column.
  auto both = decode_run_event_row(run_event_row(text("")).drop("journal_id").row());
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind(), db::DbErrorKind::Conversion);
}

RowSpec run_wait_row() {
  RowSpec r;
  r.set("wait_id", text("w1"))
      .set("run_id", text("r1"))
      .set("session_id", text("s1"))
      .set("generation", integer(2))
      .set("kind", text("ask_user_answer_v1"))
      .set("tool_execution_id", null())
      .set("assistant_message_id", text("m1"))
      .set("tool_call_id", text("c1"))
      .set("action_sha256", text("abc"))
      .set("request_json", text("{\"q\":1}"))
      .set("continuation_json", text("{}"))
      .set("response_json", null())
      .set("resume_key", text("k1"))
      .set("revision", integer(3))
      .set("fallback_json", null())
      .set("deadline_at", integer(100))
      .set("status", text("pending"))
      .set("lease_owner", null())
      .set("lease_expires_at", null())
      .set("cancel_reason_json", null())
      .set("resolved_at", null())
      .set("claimed_at", null())
      .set("completed_at", null())
      .set("created_at", integer(1))
      .set("updated_at", integer(2));
  return r;
}

TEST(RunWaitRowDecoding, ReadsEveryStatusWord) {
  const std::vector<std::pair<std::string, RunWaitStatus>> words = {
      {"pending", RunWaitStatus::pending},     {"resolved", RunWaitStatus::resolved},
      {"claimed", RunWaitStatus::claimed},     {"completed", RunWaitStatus::completed},
      {"expired", RunWaitStatus::expired},     {"cancelled", RunWaitStatus::cancelled},
  };
  for (const auto& [word, status] : words) {
    auto decoded = decode_run_wait_row(run_wait_row().set("status", text(word)).row());
    ASSERT_TRUE(decoded) << word << ": " << decoded.error().text();
    EXPECT_EQ(decoded->status, status);
    EXPECT_EQ(run_wait_status_text(status), word);
  }
  auto decoded = decode_run_wait_row(run_wait_row().row());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->kind, "ask_user_answer_v1");
  EXPECT_EQ(decoded->assistant_message_id, "m1");
  EXPECT_EQ(decoded->revision, 3);
  EXPECT_EQ(decoded->deadline_at, 100);
  EXPECT_EQ(decoded->request_json, "{\"q\":1}");
  EXPECT_TRUE(run_wait_status_is_open(RunWaitStatus::pending));
  EXPECT_TRUE(run_wait_status_is_open(RunWaitStatus::resolved));
  EXPECT_FALSE(run_wait_status_is_open(RunWaitStatus::claimed));
}

TEST(RunWaitRowDecoding, Failures) {
  struct Case {
    std::string name;
    RowSpec row;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"american spelling", run_wait_row().set("status", text("canceled")),
       "invalid parameter: unknown run wait status: canceled"},
      {"upper case", run_wait_row().set("status", text("Pending")),
       "invalid parameter: unknown run wait status: Pending"},
      // The status is parsed where it is read: before lease_owner.
      {"bad status before missing lease_owner", run_wait_row().set("status", text("x")).drop("lease_owner"),
       "invalid parameter: unknown run wait status: x"},
      {"missing deadline before bad status", run_wait_row().set("status", text("x")).drop("deadline_at"),
       "no such column: deadline_at"},
      {"null resume_key", run_wait_row().set("resume_key", null()), "unexpected NULL for String"},
      {"null revision", run_wait_row().set("revision", null()), "unexpected NULL for i64"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_run_wait_row(c.row.row());
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().text(), c.error) << c.name;
  }
}

AgentTaskRecord task(std::string id, std::string status, std::int64_t created_at) {
  AgentTaskRecord t;
  t.id = std::move(id);
  t.session_id = "s1";
  t.status = std::move(status);
  t.created_at = created_at;
  return t;
}

TEST(AgentTasks, ActiveSelectionKeepsListOrder) {
  const std::vector<AgentTaskRecord> tasks = {
      task("T1", "open", 100),      task("T2", "open", 99),       task("T3", "blocked", 1),
      task("T4", "in_progress", 0), task("T5", "done", 500),      task("T6", "abandoned", 500),
      task("T7", "open", 101),      task("T8", "Open", 500),
  };
  std::vector<std::string> kept;
  for (const auto& t : select_active_agent_tasks(tasks, 100)) kept.push_back(t.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"T1", "T3", "T4", "T7"}));
  EXPECT_TRUE(select_active_agent_tasks({}, 0).empty());
}

TEST(AgentTasks, IdOrder) {
  struct Case {
    std::string a;
    std::string b;
    bool less;
  };
  const std::vector<Case> cases = {
      {"T1.2", "T1.2.1", true},  {"T1.2.1", "T1.2", false}, {"T9", "T10", true},  {"T10", "T9", false},
      {"T1", "T1", false},       {"TT2", "T2", false},      {"T2", "TT2", false}, {"T1.x.3", "T1.2", false},
      {"T1.x.3", "T1.4", true},  {"", "T1", true},          {"T", "", false},     {"T2.1", "T10", true},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_task_id_less(c.a, c.b), c.less) << c.a << " < " << c.b;

  std::vector<std::string> ids = {"T10", "T2.1", "T1.2.1", "T2", "T1.2", "T1", "T9"};
  std::stable_sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return agent_task_id_less(a, b); });
  EXPECT_EQ(ids, (std::vector<std::string>{"T1", "T1.2", "T1.2.1", "T2", "T2.1", "T9", "T10"}));
}

class RowShapes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = db::open_memory_connection();
    ASSERT_TRUE(conn) << conn.error().text();
    conn_.emplace(std::move(*conn));
    ASSERT_TRUE(conn_->execute_batch(
        "CREATE TABLE agent_runs (run_id TEXT PRIMARY KEY, session_id TEXT, generation INTEGER);"
        "INSERT INTO agent_runs VALUES ('r1', 's1', 4), ('r2', NULL, 0);"
        "CREATE TABLE subagent_events (seq INTEGER, sub_run_id TEXT, session_id TEXT, kind TEXT, summary TEXT, "
        "created_at INTEGER, tool_name TEXT, call_id TEXT, is_error INTEGER, status_code TEXT);"
        "INSERT INTO subagent_events VALUES (2, 'a', 's1', 'tool_result', 'ok', 20, 'read', 'c1', 0, NULL),"
        "(1, 'a', 's1', 'status', 'started', 10, NULL, NULL, NULL, 'started'),"
        "(3, 'a', 's1', 'tool_result', 'bad', 30, 'write', 'c2', 2, NULL),"
        "(4, 'a', 's2', 'status', 'other session', 40, NULL, NULL, NULL, NULL),"
        "(5, 'a', 's1', 'status', NULL, 50, NULL, NULL, NULL, NULL);"));
  }
  db::DbConnection& conn() { return *conn_; }
  std::optional<db::DbConnection> conn_;
};

db::DbResult<std::string> first_text(const db::DbRow& row) { return row.get_string(0); }

TEST_F(RowShapes, SingleRowReadsTheFirstRowOrNotFound) {
  auto statement = conn().prepare("SELECT run_id FROM agent_runs WHERE generation >= ? ORDER BY run_id");
  ASSERT_TRUE(statement);
  db::DbParams params{DbValue::integer(0)};
  auto first = query_single_row(*statement, params, first_text);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "r1");

  auto none = query_single_row(*statement, db::DbParams{DbValue::integer(99)}, first_text);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), db::DbErrorKind::NotFound);
  auto absent = not_found_as_absent(std::move(none));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // Only NotFound becomes absent.
  auto decode_error = not_found_as_absent(db::DbResult<int>(std::unexpected(db::DbError::message("boom"))));
  ASSERT_FALSE(decode_error);
  EXPECT_EQ(decode_error.error().text(), "boom");

  auto wrong_count = query_single_row(*statement, db::DbParams{}, first_text);
  EXPECT_FALSE(wrong_count);
}

TEST_F(RowShapes, AllRowsKeepPerRowResults) {
  auto statement = conn().prepare("SELECT session_id FROM agent_runs ORDER BY run_id");
  ASSERT_TRUE(statement);
  auto results = query_all_rows(*statement, {}, first_text);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0], "s1");
  ASSERT_FALSE((*results)[1]);
  EXPECT_EQ((*results)[1].error().text(), "unexpected NULL for String");

  auto collected = collect_row_results(std::move(*results));
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().text(), "unexpected NULL for String");
  auto fine = collect_row_results(std::vector<db::DbResult<int>>{1, 2});
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, (std::vector<int>{1, 2}));
}

TEST_F(RowShapes, RunIdentity) {
  auto identity = get_agent_run_identity(conn(), "r1");
  ASSERT_TRUE(identity) << identity.error().text();
  EXPECT_EQ(*identity, (AgentRunIdentity{"s1", 4}));
  auto missing = get_agent_run_identity(conn(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), db::DbErrorKind::NotFound);
  auto null_session = get_agent_run_identity(conn(), "r2");
  ASSERT_FALSE(null_session);
  EXPECT_EQ(null_session.error().text(), "unexpected NULL for String");
}

TEST_F(RowShapes, SubagentEventsByPosition) {
  auto statement = conn().prepare(
      "SELECT seq,kind,summary,created_at,tool_name,call_id,is_error,status_code FROM subagent_events WHERE "
      "sub_run_id = ? AND session_id = ? ORDER BY seq ASC LIMIT 200");
  ASSERT_TRUE(statement);
  auto rows = list_subagent_event_rows(*statement, "a", "s1");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 4u);
  ASSERT_TRUE((*rows)[0] && (*rows)[1] && (*rows)[2]);
  EXPECT_EQ((*rows)[0]->seq, 1);
  EXPECT_EQ((*rows)[0]->is_error, std::nullopt);
  EXPECT_EQ((*rows)[0]->status_code, "started");
  EXPECT_EQ((*rows)[1]->is_error, false);
  EXPECT_EQ((*rows)[1]->tool_name, "read");
  EXPECT_EQ((*rows)[2]->is_error, true);
  EXPECT_EQ((*rows)[2]->call_id, "c2");
  ASSERT_FALSE((*rows)[3]);
  EXPECT_EQ((*rows)[3].error().text(), "unexpected NULL for String");
}

}  // namespace run_row_records_test
}  // namespace hadrel::repos
