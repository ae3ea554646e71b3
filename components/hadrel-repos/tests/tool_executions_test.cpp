#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/sessions.hpp>
#include <hadrel_repos/tool_executions.hpp>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace tool_executions_test {

class ToolExecutions : public repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    auto session = create_session(conn(), std::string_view("t"), std::nullopt, "completed", "work");
    ASSERT_TRUE(session);
    session_id_ = session->id;
    NewAgentRun run{.run_id = "r1", .session_id = session_id_, .mode = "work"};
    ASSERT_TRUE(insert_agent_run(conn(), run, "{}", 1000));
  }

  // A row as the pipeline leaves it: `status` with `revision`, a lease while dispatching.
  void insert(std::string_view id, std::string_view status, std::int64_t revision = 1) {
    const bool leased = status == "dispatching";
    auto inserted = conn().execute_with(
        "INSERT INTO tool_executions (id, run_id, session_id, generation, tool_call_id, tool_name, action_sha256, "
        "payload_json, effect_class, retry_class, idempotency_scope, idempotency_key, initial_status, status, "
        "revision, attempts, lease_owner, lease_expires_at, receipt_json, started_at, created_at, updated_at) "
        "VALUES (?, 'r1', ?, 0, ?, 'shell', 'abc', '{\"a\":1}', 'irreversible', 'never', 'run:r1', ?, 'ready', ?, "
        "?, 1, ?, ?, '{\"r\":1}', 500, 100, 200)",
        id, session_id_, fmt::format("call-{}", id), fmt::format("key-{}", id), status, revision,
        leased ? std::optional<std::string>("worker") : std::nullopt,
        leased ? std::optional<std::int64_t>(9999) : std::nullopt);
    ASSERT_TRUE(inserted) << inserted.error().text();
  }

  ToolExecutionRecord row(std::string_view id) {
    auto found = get_tool_execution(conn(), id);
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : ToolExecutionRecord{};
  }

  std::string session_id_;
};

TEST_F(ToolExecutions, LookupsFindTheRowByIdCallAndIdempotencyKey) {
  insert("e1", "ready");
  auto by_id = get_tool_execution(conn(), "e1");
  ASSERT_TRUE(by_id && *by_id);
  const ToolExecutionRecord& r = **by_id;
  EXPECT_EQ(r.run_id, "r1");
  EXPECT_EQ(r.session_id, session_id_);
  EXPECT_EQ(r.tool_call_id, "call-e1");
  EXPECT_EQ(r.payload_json, "{\"a\":1}");
  EXPECT_EQ(r.effect_class, EffectClass::irreversible);
  EXPECT_EQ(r.retry_class, RetryClass::never);
  EXPECT_EQ(r.initial_status, ToolExecutionState::ready);
  EXPECT_EQ(r.status, ToolExecutionState::ready);
  EXPECT_EQ(r.revision, 1);
  EXPECT_FALSE(r.assistant_message_id);
  EXPECT_FALSE(r.completed_at);
  EXPECT_EQ(r.started_at, 500);

  auto by_call = find_tool_execution_by_call(conn(), "r1", "call-e1");
  ASSERT_TRUE(by_call && *by_call);
  EXPECT_EQ(**by_call, r);
  auto by_key = find_tool_execution_by_idempotency(conn(), "run:r1", "key-e1");
  ASSERT_TRUE(by_key && *by_key);
  EXPECT_EQ(**by_key, r);
}

TEST_F(ToolExecutions, LookupsOfMissingRowsAreAbsent) {
  insert("e1", "ready");
  auto none = get_tool_execution(conn(), "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto other_run = find_tool_execution_by_call(conn(), "r2", "call-e1");
  ASSERT_TRUE(other_run);
  EXPECT_FALSE(*other_run);
  auto other_scope = find_tool_execution_by_idempotency(conn(), "run:r2", "key-e1");
  ASSERT_TRUE(other_scope);
  EXPECT_FALSE(*other_scope);
}

TEST_F(ToolExecutions, StoredWordsOutsideTheVocabulariesFailDecoding) {
  struct Case {
    const char* column;
    const char* word;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"status", "Failed", "unknown ToolExecutionState: Failed"},
      {"initial_status", "ready ", "unknown ToolExecutionState: ready "},
      {"effect_class", "PURE_READ", "unknown EffectClass: PURE_READ"},
      {"retry_class", "always", "unknown RetryClass: always"},
  };
  ASSERT_TRUE(conn().execute("PRAGMA ignore_check_constraints = ON"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    ASSERT_TRUE(conn().execute("DELETE FROM tool_executions"));
    insert("e1", "ready");
    ASSERT_TRUE(conn().execute_with(fmt::format("UPDATE tool_executions SET {} = ? WHERE id = 'e1'", c.column),
                                    c.word));
    auto read = get_tool_execution(conn(), "e1");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), db::DbErrorKind::InvalidParameter);
    EXPECT_EQ(read.error().detail(), c.text);
    EXPECT_EQ(read.error().text(), fmt::format("invalid parameter: {}", c.text));
  }
}

TEST_F(ToolExecutions, DispatchingRowRecordsTheFailureOnce) {
  insert("e1", "dispatching", 3);
  auto moved = record_tool_execution_domain_failure(conn(), "e1", 3, ToolExecutionState::failed, "M",
                                                    std::string_view("{\"x\":2}"));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->status, ToolExecutionState::failed);
  EXPECT_EQ(moved->revision, 4);
  EXPECT_FALSE(moved->lease_owner);
  EXPECT_FALSE(moved->lease_expires_at);
  EXPECT_EQ(moved->error_code, "DOMAIN_OUTCOME_ERROR");
  EXPECT_EQ(moved->error_message, "M");
  EXPECT_EQ(moved->result_json, "{\"x\":2}");
  ASSERT_TRUE(moved->completed_at);
  EXPECT_EQ(moved->updated_at, *moved->completed_at);
  EXPECT_EQ(moved->attempts, 1);
  EXPECT_EQ(moved->started_at, 500);
  EXPECT_EQ(moved->receipt_json, "{\"r\":1}");
  EXPECT_EQ(row("e1"), *moved);

  // The same receipt again changes nothing, whatever revision or result is given.
  auto repeated = record_tool_execution_domain_failure(conn(), "e1", 1, ToolExecutionState::failed, "M", std::nullopt);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(*repeated, *moved);
  EXPECT_EQ(row("e1"), *moved);

  auto other = record_tool_execution_domain_failure(conn(), "e1", 4, ToolExecutionState::failed, "M2", std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), db::DbErrorKind::InvalidParameter);
  EXPECT_EQ(other.error().detail(), "tool execution failure receipt is immutable");
  EXPECT_EQ(row("e1"), *moved);
}

TEST_F(ToolExecutions, DispatchingRowMayBecomeUnknownWithoutResult) {
  insert("e1", "dispatching", 2);
  auto moved = record_tool_execution_domain_failure(conn(), "e1", 2, ToolExecutionState::unknown, "lost", std::nullopt);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->status, ToolExecutionState::unknown);
  EXPECT_EQ(moved->revision, 3);
  EXPECT_FALSE(moved->result_json);
}

TEST_F(ToolExecutions, MovesTheOperationRefuses) {
  struct Case {
    const char* status;
    ToolExecutionState target;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"failed_retryable", ToolExecutionState::failed, "tool execution transition is not allowed"},
      {"ready", ToolExecutionState::failed, "tool execution transition is not allowed"},
      {"ready", ToolExecutionState::unknown, "tool execution transition is not allowed"},
      {"planned", ToolExecutionState::failed, "tool execution transition is not allowed"},
      {"waiting_approval", ToolExecutionState::unknown, "tool execution transition is not allowed"},
      {"dispatching", ToolExecutionState::succeeded, "tool execution transition is not allowed"},
      {"dispatching", ToolExecutionState::ready, "tool execution transition is not allowed"},
      {"dispatching", ToolExecutionState::failed_retryable, "tool execution transition is not allowed"},
      {"succeeded", ToolExecutionState::failed, "terminal tool execution state is immutable"},
      {"cancelled", ToolExecutionState::unknown, "terminal tool execution state is immutable"},
      {"unknown", ToolExecutionState::failed, "terminal tool execution state is immutable"},
      {"failed", ToolExecutionState::failed, "tool execution failure receipt is immutable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.status, tool_execution_state_name(c.target)));
    ASSERT_TRUE(conn().execute("DELETE FROM tool_executions"));
    insert("e1", c.status);
    const ToolExecutionRecord before = row("e1");
    auto moved = record_tool_execution_domain_failure(conn(), "e1", 1, c.target, "M", std::nullopt);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind(), db::DbErrorKind::InvalidParameter);
    EXPECT_EQ(moved.error().detail(), c.text);
    EXPECT_EQ(row("e1"), before);
  }
}

TEST_F(ToolExecutions, FailedRetryableRowMayBecomeUnknown) {
  insert("e1", "failed_retryable", 5);
  auto moved = record_tool_execution_domain_failure(conn(), "e1", 5, ToolExecutionState::unknown, "gave up",
                                                    std::nullopt);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->status, ToolExecutionState::unknown);
  EXPECT_EQ(moved->revision, 6);
  EXPECT_EQ(moved->error_message, "gave up");
}

TEST_F(ToolExecutions, StaleRevisionIsAConflictAndChangesNothing) {
  insert("e1", "dispatching", 3);
  const ToolExecutionRecord before = row("e1");
  for (std::int64_t stale : {2, 4}) {
    auto moved = record_tool_execution_domain_failure(conn(), "e1", stale, ToolExecutionState::failed, "M",
                                                      std::nullopt);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind(), db::DbErrorKind::InvalidParameter);
    EXPECT_EQ(moved.error().detail(), "tool execution revision or state conflict");
    EXPECT_EQ(row("e1"), before);
  }
}

TEST_F(ToolExecutions, RowDeletedRightAfterTheMoveIsReported) {
  insert("e1", "dispatching", 1);
  ASSERT_TRUE(conn().execute(
      "CREATE TEMP TRIGGER drop_after_move AFTER UPDATE ON tool_executions "
      "BEGIN DELETE FROM tool_executions WHERE id = NEW.id; END"));
  auto moved = record_tool_execution_domain_failure(conn(), "e1", 1, ToolExecutionState::failed, "M", std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), db::DbErrorKind::Message);
  EXPECT_EQ(moved.error().text(), "transitioned execution must remain visible");
}

TEST_F(ToolExecutions, MissingRowIsNotFound) {
  auto moved = record_tool_execution_domain_failure(conn(), "nope", 1, ToolExecutionState::failed, "M", std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), db::DbErrorKind::NotFound);
  EXPECT_EQ(moved.error().text(), "query returned no rows");
}

TEST(ToolExecutionStates, NamesAndTerminalStates) {
  struct Case {
    ToolExecutionState state;
    const char* name;
    bool terminal;
  };
  const std::vector<Case> cases = {
      {ToolExecutionState::planned, "planned", false},
      {ToolExecutionState::waiting_approval, "waiting_approval", false},
      {ToolExecutionState::ready, "ready", false},
      {ToolExecutionState::dispatching, "dispatching", false},
      {ToolExecutionState::succeeded, "succeeded", true},
      {ToolExecutionState::failed_retryable, "failed_retryable", false},
      {ToolExecutionState::failed, "failed", true},
      {ToolExecutionState::unknown, "unknown", true},
      {ToolExecutionState::cancelled, "cancelled", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool_execution_state_name(c.state), c.name);
    EXPECT_EQ(tool_execution_state_is_terminal(c.state), c.terminal) << c.name;
  }
}

TEST(ToolExecutionPlans, IdentityComparesTheActionFieldsOnly) {
  ToolExecutionRecord record;
  record.id = "e1";
  record.run_id = "r1";
  record.session_id = "s1";
  record.generation = 2;
  record.tool_call_id = "call-1";
  record.tool_name = "shell";
  record.action_sha256 = "abc";
  record.payload_json = "{\"a\":1}";
  record.effect_class = EffectClass::irreversible;
  record.retry_class = RetryClass::never;
  record.idempotency_scope = "run:r1";
  record.idempotency_key = "k";
  record.initial_status = ToolExecutionState::ready;
  record.status = ToolExecutionState::failed;
  record.revision = 7;
  NewToolExecution plan{.run_id = "r1",
                        .session_id = "s1",
                        .generation = 5,
                        .assistant_message_id = "m9",
                        .tool_call_id = "call-2",
                        .tool_name = "shell",
                        .action_sha256 = "abc",
                        .payload_json = "{\"a\":1}",
                        .effect_class = EffectClass::irreversible,
                        .retry_class = RetryClass::never,
                        .idempotency_scope = "run:r1",
                        .idempotency_key = "k",
                        .initial_status = ToolExecutionState::ready};
  EXPECT_TRUE(tool_execution_matches_plan(record, plan));

  struct Case {
    const char* name;
    void (*change)(NewToolExecution&);
  };
  const std::vector<Case> cases = {
      {"run", [](NewToolExecution& p) { p.run_id = "r2"; }},
      {"session", [](NewToolExecution& p) { p.session_id = "s2"; }},
      {"tool", [](NewToolExecution& p) { p.tool_name = "Shell"; }},
      {"digest", [](NewToolExecution& p) { p.action_sha256 = "abd"; }},
      {"payload blank", [](NewToolExecution& p) { p.payload_json = "{\"a\": 1}"; }},
      {"effect", [](NewToolExecution& p) { p.effect_class = EffectClass::pure_read; }},
      {"retry", [](NewToolExecution& p) { p.retry_class = RetryClass::safe; }},
      {"scope", [](NewToolExecution& p) { p.idempotency_scope = "run:r2"; }},
      {"key", [](NewToolExecution& p) { p.idempotency_key = "k2"; }},
      {"initial", [](NewToolExecution& p) { p.initial_status = ToolExecutionState::planned; }},
  };
  for (const Case& c : cases) {
    NewToolExecution changed = plan;
    c.change(changed);
    EXPECT_FALSE(tool_execution_matches_plan(record, changed)) << c.name;
  }
}

}  // namespace tool_executions_test
}  // namespace hadrel::repos
