#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_repos/scheduled_task_runs.hpp>
#include <hadrel_repos/scheduled_tasks.hpp>
#include <hadrel_repos/sessions.hpp>

#include <string>
#include <vector>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace scheduled_task_runs_test {

class ScheduledTaskRuns : public repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    task_id_ = add_task("digest");
    other_task_id_ = add_task("other");
  }
  std::string add_task(std::string name) {
    ScheduledTaskRecord t;
    t.name = std::move(name);
    t.prompt = "p";
    t.schedule_kind = "interval";
    auto out = create_scheduled_task(conn(), t, {});
    EXPECT_TRUE(out) << (out ? "" : out.error().text());
    return t.id;
  }
  // Inserts a running row and moves its start to `started_at`.
  std::string add_run(const std::string& task_id, std::int64_t started_at, std::string run_id = "r") {
    auto row = insert_scheduled_task_run_if_idle(conn(), task_id, "s", run_id, INT64_MAX, 7);
    EXPECT_TRUE(row && *row);
    if (!row || !*row) return {};
    EXPECT_TRUE(conn().execute_with("UPDATE scheduled_task_runs SET started_at = ? WHERE id = ?", started_at,
                                    (*row)->id));
    return (*row)->id;
  }
  void settle(const std::string& id, std::string_view status, std::optional<std::string_view> message = {}) {
    auto done = finish_scheduled_task_run(conn(), id, status, message, 1);
    ASSERT_TRUE(done && *done) << (done ? "" : done.error().text());
  }
  std::string task_id_;
  std::string other_task_id_;
};

TEST_F(ScheduledTaskRuns, InsertClaimsOnlyWhileIdle) {
  auto first = insert_scheduled_task_run_if_idle(conn(), task_id_, "s1", "r1", 0, 123);
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().text());
  const ScheduledTaskRunRecord& r = **first;
  EXPECT_EQ(r.id.size(), kScheduledTaskRunIdLength);
  EXPECT_EQ(r.status, "running");
  EXPECT_EQ(r.ended_at, std::nullopt);
  EXPECT_EQ(**get_scheduled_task_run(conn(), r.id), r);
  EXPECT_EQ(*get_task_run_definition_updated_at(conn(), r.id), 123);

  auto second = insert_scheduled_task_run_if_idle(conn(), task_id_, "s1", "r2", 0, 123);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  auto other = insert_scheduled_task_run_if_idle(conn(), other_task_id_, "s1", "r3", 0, 123);
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);
}

TEST_F(ScheduledTaskRuns, CutoffIsInclusive) {
  add_run(task_id_, 1000);
  EXPECT_EQ(*count_running_task_runs_since(conn(), task_id_, 1000), 1);
  EXPECT_EQ(*count_running_task_runs_since(conn(), task_id_, 1001), 0);
  auto blocked = insert_scheduled_task_run_if_idle(conn(), task_id_, "s", "r", 1000, 1);
  ASSERT_TRUE(blocked);
  EXPECT_FALSE(*blocked);
  auto free = insert_scheduled_task_run_if_idle(conn(), task_id_, "s", "r", 1001, 1);
  ASSERT_TRUE(free);
  EXPECT_TRUE(*free);
}

TEST_F(ScheduledTaskRuns, SettleOnceThenSameOutcomeOrConflict) {
  const std::string a = add_run(task_id_, 10);
  EXPECT_TRUE(*finish_scheduled_task_run(conn(), a, "success", std::nullopt, 20));
  EXPECT_FALSE(*finish_scheduled_task_run(conn(), a, "success", std::nullopt, 30));
  auto clash = finish_scheduled_task_run(conn(), a, "error", "boom", 40);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(), "scheduled_terminal_conflict");
  auto stored = **get_scheduled_task_run(conn(), a);
  EXPECT_EQ(stored.status, "success");
  EXPECT_EQ(stored.ended_at, 20);

  const std::string b = add_run(other_task_id_, 10);
  EXPECT_TRUE(*finish_scheduled_task_run(conn(), b, "error", "A", 20));
  auto other_message = finish_scheduled_task_run(conn(), b, "error", "B", 20);
  ASSERT_FALSE(other_message);
  EXPECT_EQ(other_message.error().text(), "scheduled_terminal_conflict");
  auto no_message = finish_scheduled_task_run(conn(), b, "error", std::nullopt, 20);
  ASSERT_FALSE(no_message);
  EXPECT_FALSE(*finish_scheduled_task_run(conn(), b, "error", "A", 20));

  auto missing = finish_scheduled_task_run(conn(), "none", "success", std::nullopt, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), db::DbErrorKind::NotFound);
}

TEST_F(ScheduledTaskRuns, NewerTerminalCountIgnoresRunningOtherTasksSelfAndSameMillisecond) {
  const std::string current = add_run(task_id_, 100);
  settle(current, "success");
  settle(add_run(task_id_, 100), "error");        // same millisecond
  settle(add_run(other_task_id_, 200), "success");  // other task
  add_run(task_id_, 150);                           // running
  EXPECT_EQ(*count_newer_terminal_task_runs(conn(), task_id_, current), 0);
  settle(add_run(task_id_, 300), "aborted");
  settle(add_run(task_id_, 400), "success");
  settle(add_run(task_id_, 50), "error");  // older
  EXPECT_EQ(*count_newer_terminal_task_runs(conn(), task_id_, current), 2);
  EXPECT_EQ(*count_newer_terminal_task_runs(conn(), task_id_, "none"), 0);
}

TEST_F(ScheduledTaskRuns, DefinitionTimeOfMissingRowIsNotFound) {
  auto missing = get_task_run_definition_updated_at(conn(), "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), db::DbErrorKind::NotFound);
  auto run = get_scheduled_task_run(conn(), "none");
  ASSERT_TRUE(run);
  EXPECT_FALSE(*run);
}

TEST_F(ScheduledTaskRuns, RecentRunsNewestFirstWithinLimit) {
  const std::string a = add_run(task_id_, 1);
  settle(a, "success");
  const std::string b = add_run(task_id_, 3);
  settle(b, "success");
  const std::string c = add_run(task_id_, 2);
  add_run(other_task_id_, 9);
  auto two = list_recent_task_runs(conn(), task_id_, 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].id, b);
  EXPECT_EQ((*two)[1].id, c);
  EXPECT_TRUE(list_recent_task_runs(conn(), task_id_, 0)->empty());
  EXPECT_EQ(list_recent_task_runs(conn(), task_id_, -1)->size(), 3u);
}

TEST_F(ScheduledTaskRuns, RecentErrorsCarryTheNewestBudgetEvent) {
  auto session = create_session(conn(), std::string_view("t"), std::nullopt, "completed", "work");
  ASSERT_TRUE(session);
  for (const char* run : {"ar1", "ar2", "ar3"}) {
    ASSERT_TRUE(insert_agent_run(conn(), NewAgentRun{.run_id = run, .session_id = session->id, .mode = "work"},
                                 "{}", 1000));
  }
  ASSERT_TRUE(append_custom_run_event(conn(), "ar2", session->id, "run.budget_exhausted", {{"n", 1}}));
  ASSERT_TRUE(append_custom_run_event(conn(), "ar2", session->id, "run.budget_exhausted", {{"n", 2}}));
  ASSERT_TRUE(append_custom_run_event(conn(), "ar3", session->id, "run.other", {{"n", 3}}));

  settle(add_run(task_id_, 1, "ar1"), "error", "oldest");
  settle(add_run(task_id_, 2, "ar2"), "error", "budget");
  settle(add_run(task_id_, 3, "ar3"), "error", std::nullopt);
  settle(add_run(task_id_, 4, "ar1"), "success");

  auto errors = list_recent_error_runs_with_budget(conn(), task_id_);
  ASSERT_TRUE(errors) << errors.error().text();
  ASSERT_EQ(errors->size(), 2u);
  EXPECT_EQ((*errors)[0], ScheduledTaskErrorRun{});
  EXPECT_EQ((*errors)[1].error_message, "budget");
  ASSERT_TRUE((*errors)[1].budget_payload_json);
  EXPECT_EQ(nlohmann::json::parse(*(*errors)[1].budget_payload_json), nlohmann::json({{"n", 2}}));
}

}  // namespace scheduled_task_runs_test
}  // namespace hadrel::repos
