#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/plan_spec_document.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_repos/run_plans_repo.hpp>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace run_plans_repo_test {

using types::PlanningState;

types::PlanSpecV2 plan(std::uint32_t version = 1) {
  types::PlanSpecV2 p;
  p.plan_id = "p1";
  p.run_id = "r1";
  p.version = version;
  p.goal = "ship it";
  types::PlanStepV2 step;
  step.id = "s1";
  step.title = "Write";
  p.steps.push_back(step);
  if (version > 1) p.change_reason = "new facts";
  return p;
}

RunPlanWrite write_of(types::PlanSpecV2 spec, PlanningState state, std::int64_t generation = 0) {
  RunPlanWrite w;
  w.run_id = "r1";
  w.session_id = "s1";
  w.spec = std::move(spec);
  w.generation = generation;
  w.state = state;
  if (state == PlanningState::replanning) w.last_replan_reason = "blocked";
  return w;
}

class RunPlansRepo : public repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    ASSERT_TRUE(conn().execute("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 1, 1), "
                               "('s2', 't', 1, 1)"));
    for (auto [run, session] : {std::pair{"r1", "s1"}, std::pair{"r2", "s1"}, std::pair{"r3", "s2"}}) {
      ASSERT_TRUE(insert_agent_run(conn(), NewAgentRun{.run_id = run, .session_id = session, .mode = "w"}, "{}", 1));
    }
  }
  db::DbResult<RunEventRecord> upsert(RunPlanWrite w, std::string_view type = "planning.updated") {
    return upsert_run_plan(conn(), std::move(w), type, nlohmann::json{{"n", 1}});
  }
  void expect_refused(RunPlanWrite w, const std::string& message) {
    auto result = upsert(std::move(w));
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error().kind(), db::DbErrorKind::InvalidParameter) << message;
    EXPECT_EQ(result.error().detail(), message);
  }
  std::size_t journal_size() {
    auto events = list_run_events_after(conn(), RunEventQuery{.run_id = "r1"});
    EXPECT_TRUE(events);
    return events ? events->size() : 0;
  }
  std::optional<RunPlanRecord> stored() {
    auto found = get_run_plan(conn(), "r1");
    EXPECT_TRUE(found) << found.error().text();
    return found ? *found : std::nullopt;
  }
};

TEST_F(RunPlansRepo, FirstWriteStoresThePlanAndItsEvent) {
  auto event = upsert(write_of(plan(), PlanningState::settled), "planning.settled");
  ASSERT_TRUE(event) << event.error().text();
  EXPECT_EQ(event->event_type, "planning.settled");
  EXPECT_EQ(event->payload, (nlohmann::json{{"n", 1}}));
  EXPECT_EQ(event->session_id, "s1");

  auto record = stored();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->plan_id, "p1");
  EXPECT_EQ(record->state, PlanningState::settled);
  EXPECT_EQ(record->spec, plan());
  EXPECT_EQ(record->created_at, record->updated_at);
  EXPECT_EQ(get_run_plan_head(conn(), "r1").value(), (RunPlanHead{"p1", 1, "settled"}));
  EXPECT_EQ(journal_size(), 1u);

  auto none = get_run_plan(conn(), "r2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto no_head = get_run_plan_head(conn(), "r2");
  ASSERT_FALSE(no_head);
  EXPECT_EQ(no_head.error().kind(), db::DbErrorKind::NotFound);
}

TEST_F(RunPlansRepo, ChecksBeforeAnyRead) {
  struct Case {
    RunPlanWrite write;
    std::string message;
  };
  auto edited = [](auto edit) {
    RunPlanWrite w = write_of(plan(), PlanningState::ready);
    edit(w);
    return w;
  };
  const std::vector<Case> cases = {
      {edited([](RunPlanWrite& w) { w.run_id = "  "; }), "run_id must not be empty"},
      {edited([](RunPlanWrite& w) { w.session_id = ""; }), "session_id must not be empty"},
      {edited([](RunPlanWrite& w) { w.spec.goal = " "; }), "goal is required"},
      {edited([](RunPlanWrite& w) { w.state = PlanningState::assessing; }),
       "an active plan cannot use a pre-plan/bypass state"},
      {edited([](RunPlanWrite& w) { w.state = PlanningState::reconnaissance; }),
       "an active plan cannot use a pre-plan/bypass state"},
      {edited([](RunPlanWrite& w) { w.state = PlanningState::skipped; }),
       "an active plan cannot use a pre-plan/bypass state"},
      {edited([](RunPlanWrite& w) {
         w.state = PlanningState::replanning;
         w.last_replan_reason = "   ";
       }),
       "replanning state requires last_replan_reason"},
      {edited([](RunPlanWrite& w) { w.state = PlanningState::replanning; }),
       "replanning state requires last_replan_reason"},
      {edited([](RunPlanWrite& w) { w.spec.run_id = "r2"; }), "PlanSpecV2.run_id does not match RunPlanWrite.run_id"},
      {edited([](RunPlanWrite& w) { w.spec.run_id = std::nullopt; }), "PlanSpecV2.run_id is required"},
  };
  for (const auto& c : cases) expect_refused(c.write, c.message);
  EXPECT_FALSE(stored());
  EXPECT_EQ(journal_size(), 0u);
}

TEST_F(RunPlansRepo, RunParentAndGenerationChecks) {
  ASSERT_TRUE(commit_agent_run_transition(conn(), "r1", 1, RunStatus::running, nullptr, 2));
  expect_refused(write_of(plan(), PlanningState::ready, 1), "stale run generation");

  RunPlanWrite other_session = write_of(plan(), PlanningState::ready, 2);
  other_session.session_id = "s2";
  expect_refused(other_session, "run_id does not belong to session_id");

  RunPlanWrite missing_run = write_of(plan(), PlanningState::ready, 2);
  missing_run.run_id = "nope";
  missing_run.spec.run_id = "nope";
  expect_refused(missing_run, "agent run does not exist");

  RunPlanWrite orphan = write_of(plan(), PlanningState::ready, 2);
  orphan.spec.parent_plan_id = "p-none";
  expect_refused(orphan, "parent plan must exist in the same session");

  // A parent stored for a run of another session does not count.
  types::PlanSpecV2 foreign = plan();
  foreign.plan_id = "p3";
  foreign.run_id = "r3";
  RunPlanWrite foreign_write = write_of(foreign, PlanningState::ready);
  foreign_write.run_id = "r3";
  foreign_write.session_id = "s2";
  ASSERT_TRUE(upsert(foreign_write));
  RunPlanWrite cross = write_of(plan(), PlanningState::ready, 2);
  cross.spec.parent_plan_id = "p3";
  expect_refused(cross, "parent plan must exist in the same session");

  types::PlanSpecV2 sibling = plan();
  sibling.plan_id = "p2";
  sibling.run_id = "r2";
  RunPlanWrite sibling_write = write_of(sibling, PlanningState::ready);
  sibling_write.run_id = "r2";
  ASSERT_TRUE(upsert(sibling_write));
  RunPlanWrite child = write_of(plan(), PlanningState::ready, 2);
  child.spec.parent_plan_id = "p2";
  auto stored_child = upsert(child);
  ASSERT_TRUE(stored_child) << stored_child.error().text();
  EXPECT_EQ(stored()->parent_plan_id, "p2");
  EXPECT_EQ(stored()->generation, 2);
}

TEST_F(RunPlansRepo, StateMovesOfAnUnchangedPlan) {
  struct Case {
    PlanningState stored;
    PlanningState next;
    bool allowed;
  };
  using S = PlanningState;
  const std::vector<Case> cases = {
      {S::ready, S::ready, true},          {S::ready, S::executing, true},       {S::ready, S::settled, true},
      {S::ready, S::replanning, false},    {S::executing, S::executing, true},   {S::executing, S::replanning, true},
      {S::executing, S::settled, true},    {S::executing, S::ready, false},      {S::replanning, S::replanning, true},
      {S::replanning, S::executing, false}, {S::replanning, S::settled, false}, {S::settled, S::settled, true},
      {S::settled, S::executing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}", types::word_of(c.stored), types::word_of(c.next)));
    ASSERT_TRUE(conn().execute("DELETE FROM run_plans"));
    ASSERT_TRUE(upsert(write_of(plan(), c.stored)));
    auto moved = upsert(write_of(plan(), c.next));
    EXPECT_EQ(static_cast<bool>(moved), c.allowed) << (moved ? "" : moved.error().text());
    if (!c.allowed) {
      EXPECT_EQ(moved.error().detail(),
                "plan snapshot conflict: stale/changed version, plan identity, or state regression");
      EXPECT_EQ(stored()->state, c.stored);
    } else {
      EXPECT_EQ(stored()->state, c.next);
    }
  }
}

TEST_F(RunPlansRepo, Revisions) {
  ASSERT_TRUE(upsert(write_of(plan(1), PlanningState::executing)));
  ASSERT_TRUE(upsert(write_of(plan(1), PlanningState::replanning)));

  // A revision lands only in ready or executing.
  auto into_settled = upsert(write_of(plan(2), PlanningState::settled));
  ASSERT_FALSE(into_settled);
  EXPECT_EQ(into_settled.error().detail(),
            "plan snapshot conflict: stale/changed version, plan identity, or state regression");

  types::PlanSpecV2 no_reason = plan(2);
  no_reason.change_reason = " ";
  expect_refused(write_of(no_reason, PlanningState::executing), "a revised plan requires change_reason");

  auto revised = upsert(write_of(plan(2), PlanningState::executing));
  ASSERT_TRUE(revised) << revised.error().text();
  auto record = stored();
  EXPECT_EQ(record->version, 2u);
  EXPECT_EQ(record->state, PlanningState::executing);
  EXPECT_EQ(record->spec.change_reason, "new facts");

  // Lower versions are refused.
  auto older = upsert(write_of(plan(1), PlanningState::executing));
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().detail(),
            "plan snapshot conflict: stale/changed version, plan identity, or state regression");

  types::PlanSpecV2 renamed = plan(3);
  renamed.plan_id = "p9";
  expect_refused(write_of(renamed, PlanningState::ready), "a revision must retain the active plan_id");

  ASSERT_TRUE(upsert(write_of(plan(2), PlanningState::settled)));
  expect_refused(write_of(plan(3), PlanningState::ready), "a settled plan cannot be reopened by a revision");
}

TEST_F(RunPlansRepo, AnyChangeOfThePlanNeedsANewVersion) {
  ASSERT_TRUE(upsert(write_of(plan(), PlanningState::executing)));
  types::PlanSpecV2 step_done = plan();
  step_done.steps[0].status = types::PlanStepStatus::completed;
  auto same_version = upsert(write_of(step_done, PlanningState::executing));
  ASSERT_FALSE(same_version);
  EXPECT_EQ(same_version.error().detail(),
            "plan snapshot conflict: stale/changed version, plan identity, or state regression");
  EXPECT_EQ(stored()->spec, plan());
}

TEST_F(RunPlansRepo, RepeatedWritesSucceedAndEachJournals) {
  ASSERT_TRUE(upsert(write_of(plan(), PlanningState::ready)));
  const auto first = stored();
  auto second = upsert(write_of(plan(), PlanningState::ready));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(journal_size(), 2u);
  const auto again = stored();
  EXPECT_EQ(again->created_at, first->created_at);
  EXPECT_GE(again->updated_at, first->updated_at);
}

TEST_F(RunPlansRepo, FailedJournalAppendLeavesThePlanUntouched) {
  ASSERT_TRUE(upsert(write_of(plan(), PlanningState::ready)));
  const auto before = stored();
  auto blank_type = upsert(write_of(plan(), PlanningState::executing), "  ");
  ASSERT_FALSE(blank_type);
  EXPECT_EQ(blank_type.error().detail(), "custom event type is required");
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(journal_size(), 1u);
  // The connection is out of the failed transaction.
  EXPECT_TRUE(conn().execute("BEGIN"));
  EXPECT_TRUE(conn().execute("ROLLBACK"));
}

TEST_F(RunPlansRepo, PlanIdOfAnotherRunIsAUniquenessError) {
  ASSERT_TRUE(upsert(write_of(plan(), PlanningState::ready)));
  types::PlanSpecV2 same_id = plan();
  same_id.run_id = "r2";
  RunPlanWrite w = write_of(same_id, PlanningState::ready);
  w.run_id = "r2";
  auto clash = upsert(w);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(db::db_error_is_unique_violation(clash.error())) << clash.error().text();
}

TEST_F(RunPlansRepo, StoredDocumentIsTheCanonicalText) {
  ASSERT_TRUE(upsert(write_of(plan(), PlanningState::ready)));
  auto row = conn().query_row("SELECT spec_json, policy, depth, version FROM run_plans WHERE run_id = 'r1'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->get_string(0).value(), plan_spec_to_json(plan()));
  EXPECT_EQ((*row)->get_string(1).value(), "auto");
  EXPECT_EQ((*row)->get_string(2).value(), "direct");
  EXPECT_EQ((*row)->get_i64(3).value(), 1);
}

}  // namespace run_plans_repo_test
}  // namespace hadrel::repos
