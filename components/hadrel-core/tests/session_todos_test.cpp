#include <fmt/format.h>
#include <gtest/gtest.h>

#include <hadrel_core/session_todos.hpp>
#include <hadrel_repos/plan_spec_document.hpp>
#include <hadrel_repos/session_side_records.hpp>
#include <hadrel_types/shared_enums.hpp>

#include "core_test_store.hpp"

namespace hadrel::core {
namespace session_todos_test {

using types::PlanStepStatus;

class SessionTodosTest : public core_test_store::CoreStateStore {
 protected:
  void SetUp() override {
    CoreStateStore::SetUp();
    for (const char* id : {"s", "other"}) {
      exec(fmt::format("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('{}', 't', 1, 1)", id));
    }
  }
  void exec(const std::string& sql) { ASSERT_TRUE(conn().execute(sql)) << sql; }
  void add_run(const std::string& run, const std::string& source, int created_at, const std::string& session = "s") {
    exec(fmt::format(
        "INSERT INTO agent_runs (run_id, session_id, source, status, mode, created_at, updated_at) "
        "VALUES ('{}', '{}', '{}', 'completed', 'work', {}, {})",
        run, session, source, created_at, created_at));
  }
  // A plan of `run` kept for `session`, one step per status, ids "<plan>-<n>".
  void add_plan(const std::string& plan_id, const std::string& run, const std::vector<PlanStepStatus>& statuses,
                int updated_at = 1, const std::string& session = "s") {
    types::PlanSpecV2 spec;
    spec.plan_id = plan_id;
    spec.run_id = run;
    spec.goal = "goal";
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      types::PlanStepV2 step;
      step.id = fmt::format("{}-{}", plan_id, i);
      step.title = fmt::format("step {}", i);
      step.status = statuses[i];
      spec.steps.push_back(step);
    }
    ASSERT_TRUE(conn().execute_with(
        "INSERT INTO run_plans (plan_id, run_id, session_id, generation, version, policy, depth, state, spec_json, "
        "created_at, updated_at) VALUES (?, ?, ?, 0, 1, ?, ?, ?, ?, 1, ?)",
        plan_id, run, session, types::word_of(spec.policy), types::word_of(spec.depth),
        types::word_of(types::PlanningState::ready), repos::plan_spec_to_json(spec), updated_at));
  }
  void store_todos() {
    ASSERT_TRUE(repos::put_session_todos(conn(), "s", {repos::TodoItem{"t1", "stored", "pending", "file", "md"}}));
  }
  std::vector<std::string> view() {
    auto todos = get_session_todo_view(state_, "s");
    EXPECT_TRUE(todos) << todos.error();
    std::vector<std::string> out;
    for (const auto& item : todos.value_or(std::vector<repos::TodoItem>{})) {
      if (item.id != "t1") {
        EXPECT_FALSE(item.kind || item.wanted_ext) << item.id;
      }
      out.push_back(fmt::format("{}:{}:{}", item.id, item.text, item.status));
    }
    return out;
  }
  repos::TaskEvidenceSnapshot snapshot(const std::string& session, std::int64_t at, const std::string& file) {
    repos::TaskEvidenceSnapshot out;
    out.session_id = session;
    out.updated_at = at;
    out.files.push_back(nlohmann::json{{"path", file}});
    return out;
  }

};

TEST_F(SessionTodosTest, LatestTopLevelRunPlanWinsOverStoredList) {
  store_todos();
  add_run("old", "local", 1);
  add_plan("p-old", "old", {PlanStepStatus::pending});
  add_run("top", "local", 5);
  add_plan("p", "top",
           {PlanStepStatus::pending, PlanStepStatus::in_progress, PlanStepStatus::completed, PlanStepStatus::blocked,
            PlanStepStatus::skipped});
  add_run("sub", "subagent", 9);
  add_plan("p-sub", "sub", {PlanStepStatus::pending}, 9);
  EXPECT_EQ(view(), (std::vector<std::string>{"p-0:step 0:pending", "p-1:step 1:in_progress",
                                              "p-2:step 2:completed", "p-3:step 3:pending", "p-4:step 4:cancelled"}));
}

TEST_F(SessionTodosTest, LatestTopLevelRunWithoutPlanGivesEmptyList) {
  store_todos();
  add_run("old", "local", 1);
  add_plan("p-old", "old", {PlanStepStatus::pending});
  add_run("top", "local", 5);
  EXPECT_TRUE(view().empty());
}

TEST_F(SessionTodosTest, OnlySubAgentAndPlanStepRunsGiveEmptyList) {
  store_todos();
  add_run("sub", "subagent", 1);
  add_run("step", "plan_step", 2);
  add_plan("p-sub", "sub", {PlanStepStatus::pending});
  EXPECT_TRUE(view().empty());
}

TEST_F(SessionTodosTest, WithoutRunsNewestSessionPlanThenStoredList) {
  store_todos();
  EXPECT_EQ(view(), (std::vector<std::string>{"t1:stored:pending"}));
  // A plan kept for the session by a run of another session.
  add_run("foreign", "local", 1, "other");
  add_run("foreign2", "local", 1, "other");
  add_plan("p-a", "foreign", {PlanStepStatus::completed}, 3);
  add_plan("p-b", "foreign2", {PlanStepStatus::skipped}, 7);
  EXPECT_EQ(view(), (std::vector<std::string>{"p-b-0:step 0:cancelled"}));
}

TEST_F(SessionTodosTest, InconsistentStoredPlanFails) {
  add_run("top", "local", 5);
  add_plan("p", "top", {PlanStepStatus::pending});
  exec("UPDATE run_plans SET version = 2 WHERE plan_id = 'p'");
  auto todos = get_session_todo_view(state_, "s");
  ASSERT_FALSE(todos);
  EXPECT_NE(todos.error().find("persisted plan columns do not match spec_json"), std::string::npos) << todos.error();
}

TEST_F(SessionTodosTest, EvidenceSaveReplacesAndListsNewestFirst) {
  auto none = get_task_evidence_snapshot(state_, "s");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(save_task_evidence_snapshot(state_, snapshot("s", 10, "a.md")));
  ASSERT_TRUE(save_task_evidence_snapshot(state_, snapshot("s", 20, "b.md")));
  ASSERT_TRUE(save_task_evidence_snapshot(state_, snapshot("other", 15, "c.md")));

  auto found = get_task_evidence_snapshot(state_, "s");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, (TaskEvidenceEntry{20, snapshot("s", 20, "b.md")}));

  auto listed = list_task_evidence_snapshots(state_);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].snapshot.session_id, "s");
  EXPECT_EQ((*listed)[1], (TaskEvidenceEntry{15, snapshot("other", 15, "c.md")}));
}

TEST_F(SessionTodosTest, UndecodableEvidenceFailsReadAndListing) {
  ASSERT_TRUE(save_task_evidence_snapshot(state_, snapshot("other", 15, "c.md")));
  exec("INSERT INTO task_evidence_snapshots (session_id, updated_at, snapshot_json) VALUES ('s', 5, '{\"files\":[]}')");
  auto found = get_task_evidence_snapshot(state_, "s");
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("sessionId"), std::string::npos) << found.error();
  auto listed = list_task_evidence_snapshots(state_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), found.error());
  EXPECT_TRUE(get_task_evidence_snapshot(state_, "other"));
}

}  // namespace session_todos_test
}  // namespace hadrel::core
