#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/run_waits_repo.hpp>

#include <chrono>
#include <vector>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace run_waits_repo_test {

using std::chrono::milliseconds;

class RunWaits : public repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    ASSERT_TRUE(conn().execute("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 1, 1)"));
    ASSERT_TRUE(insert_agent_run(conn(), NewAgentRun{.run_id = "r1", .session_id = "s1", .mode = "w"}, "{}", 1));
  }
  void insert_wait(const std::string& wait_id, const std::string& status, std::int64_t revision,
                   const std::string& tool_call_id = "") {
    ASSERT_TRUE(conn().execute_with(
        "INSERT INTO run_waits (wait_id, run_id, session_id, generation, kind, tool_call_id, action_sha256, "
        "request_json, continuation_json, resume_key, revision, status, created_at, updated_at) "
        "VALUES (?, 'r1', 's1', 0, 'ask_user_answer_v1', ?, 'sha', '{}', '{}', ?, ?, ?, 5, 6)",
        wait_id, tool_call_id.empty() ? "call-" + wait_id : tool_call_id, "key-" + wait_id, revision, status));
  }
  RunWaitRecord stored(const std::string& wait_id) {
    auto found = get_run_wait(conn(), wait_id);
    EXPECT_TRUE(found && *found) << (found ? "absent" : found.error().text());
    return found && *found ? **found : RunWaitRecord{};
  }
  db::DbResult<std::optional<RunWaitRecord>> cancel(const std::string& wait_id, std::int64_t revision,
                                                    std::optional<std::string_view> reason = R"({"reason":"cancelled"})",
                                                    std::string_view session = "s1") {
    return cancel_run_wait(conn(), wait_id, session, revision, reason);
  }
};

TEST_F(RunWaits, ReadsByIdAndByToolCall) {
  insert_wait("w1", "pending", 1, "c1");
  RunWaitRecord w = stored("w1");
  EXPECT_EQ(w.wait_id, "w1");
  EXPECT_EQ(w.status, RunWaitStatus::pending);
  EXPECT_EQ(w.resume_key, "key-w1");
  EXPECT_EQ(w.created_at, 5);

  auto by_call = find_run_wait_for_tool_call(conn(), "r1", "c1");
  ASSERT_TRUE(by_call && *by_call);
  EXPECT_EQ(**by_call, w);
  for (auto [run, call] : {std::pair{"r1", "c2"}, std::pair{"r2", "c1"}}) {
    auto none = find_run_wait_for_tool_call(conn(), run, call);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  auto missing = get_run_wait(conn(), "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(RunWaits, UnknownStatusWordIsAnErrorNotAbsent) {
  ASSERT_TRUE(conn().execute("PRAGMA ignore_check_constraints = ON"));
  insert_wait("w1", "canceled", 1);
  auto read = get_run_wait(conn(), "w1");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "invalid parameter: unknown run wait status: canceled");
  auto cancelled = cancel("w1", 1);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "invalid parameter: unknown run wait status: canceled");
}

TEST_F(RunWaits, CancelsAPendingWaitOnce) {
  insert_wait("w1", "pending", 4);
  auto first = cancel("w1", 4);
  ASSERT_TRUE(first && *first) << (first ? "absent" : first.error().text());
  const RunWaitRecord& w = **first;
  EXPECT_EQ(w.status, RunWaitStatus::cancelled);
  EXPECT_EQ(w.revision, 5);
  EXPECT_EQ(w.cancel_reason_json, R"({"reason":"cancelled"})");
  ASSERT_TRUE(w.completed_at);
  EXPECT_EQ(w.completed_at, w.updated_at);
  EXPECT_GT(w.updated_at, 6);
  EXPECT_EQ(stored("w1"), w);

  // No longer open: nothing changes.
  auto again = cancel("w1", 4);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto with_new_revision = cancel("w1", 5);
  ASSERT_TRUE(with_new_revision);
  EXPECT_FALSE(*with_new_revision);
  EXPECT_EQ(stored("w1"), w);
}

TEST_F(RunWaits, CancellationByStatusAndRevision) {
  struct Case {
    std::string status;
    std::int64_t stored_revision;
    std::int64_t expected_revision;
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {"pending", 2, 2, true},    {"resolved", 2, 2, true},  {"pending", 2, 1, false},
      {"resolved", 2, 3, false},  {"claimed", 2, 2, false},  {"completed", 2, 2, false},
      {"expired", 2, 2, false},   {"cancelled", 2, 2, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "w" + std::to_string(n++);
    insert_wait(id, c.status, c.stored_revision);
    const RunWaitRecord before = stored(id);
    auto result = cancel(id, c.expected_revision);
    ASSERT_TRUE(result) << id << ": " << result.error().text();
    EXPECT_EQ(result->has_value(), c.cancelled) << c.status << " rev " << c.expected_revision;
    if (!c.cancelled) {
      EXPECT_EQ(stored(id), before) << c.status;
    }
  }
}

TEST_F(RunWaits, AbsentReasonStoresNull) {
  insert_wait("w1", "pending", 1);
  ASSERT_TRUE(conn().execute("UPDATE run_waits SET cancel_reason_json = 'old' WHERE wait_id = 'w1'"));
  auto result = cancel("w1", 1, std::nullopt);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->cancel_reason_json, std::nullopt);
}

TEST_F(RunWaits, UnknownWaitIsAbsent) {
  auto result = cancel("nope", 1);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

TEST_F(RunWaits, SessionChecks) {
  insert_wait("w1", "pending", 1);
  auto other = cancel("w1", 1, std::nullopt, "s2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), db::DbErrorKind::InvalidParameter);
  EXPECT_EQ(other.error().text(), "invalid parameter: cross-session wait cancellation rejected");
  EXPECT_EQ(stored("w1").status, RunWaitStatus::pending);

  // An open transaction on the connection proves the empty-session check runs
  // before any statement: a BEGIN would fail here.
  ASSERT_TRUE(conn().execute("BEGIN"));
  auto empty = cancel("w1", 1, std::nullopt, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "invalid parameter: wait cancellation session is required");
  ASSERT_TRUE(conn().execute("ROLLBACK"));
}

TEST_F(RunWaits, BusyStoreIsRetriedWithGrowingPauses) {
  insert_wait("w1", "pending", 1);
  auto other = db::open_db_connection(path_);
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_TRUE(other->execute("BEGIN IMMEDIATE"));  // holds the write lock

  std::vector<milliseconds> pauses;
  auto release_on_second_pause = [&](milliseconds pause) {
    pauses.push_back(pause);
    if (pauses.size() == 2) {
      ASSERT_TRUE(other->execute("ROLLBACK"));
    }
  };
  auto result = cancel_run_wait(conn(), "w1", "s1", 1, std::nullopt, release_on_second_pause);
  ASSERT_TRUE(result && *result) << (result ? "absent" : result.error().text());
  EXPECT_EQ((*result)->status, RunWaitStatus::cancelled);
  EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(1), milliseconds(3)}));
}

TEST_F(RunWaits, PersistentBusyStoreGivesUpAfterTheLastAttempt) {
  insert_wait("w1", "pending", 1);
  auto other = db::open_db_connection(path_);
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_TRUE(other->execute("BEGIN IMMEDIATE"));

  std::vector<milliseconds> pauses;
  auto result = cancel_run_wait(conn(), "w1", "s1", 1, std::nullopt,
                                [&](milliseconds pause) { pauses.push_back(pause); });
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_retryable_db_error(result.error())) << result.error().text();
  ASSERT_EQ(pauses.size(), static_cast<std::size_t>(kRunWaitCancelAttempts - 1));
  EXPECT_EQ(pauses.front(), milliseconds(1));
  EXPECT_EQ(pauses.back(), milliseconds(61));
  ASSERT_TRUE(other->execute("ROLLBACK"));
  EXPECT_EQ(stored("w1").status, RunWaitStatus::pending);
  // The failed attempts left no transaction open on the connection.
  EXPECT_TRUE(conn().execute("BEGIN"));
  EXPECT_TRUE(conn().execute("ROLLBACK"));
}

TEST(RunWaitErrors, RetryableClassification) {
  struct Case {
    db::DbError error;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {db::DbError::message("Database Snapshot Is STALE"), true},
      {db::DbError::sql("database is locked", 5), true},
      {db::DbError::sql("SQLITE_BUSY: try later"), true},
      {db::DbError::invalid_parameter("database is fine"), false},
      {invalid_parameter_error("cross-session wait cancellation rejected"), false},
      {db::DbError::not_found(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable_db_error(c.error), c.retryable) << c.error.text();
  const db::DbError made = invalid_parameter_error("some text");
  EXPECT_EQ(made.kind(), db::DbErrorKind::InvalidParameter);
  EXPECT_EQ(made.text(), "invalid parameter: some text");
}

}  // namespace run_waits_repo_test
}  // namespace hadrel::repos
