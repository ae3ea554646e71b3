#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/run_plans.hpp>

#include <fmt/format.h>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace run_plans_test {

const std::string kSelectByRun = fmt::format("SELECT {} FROM run_plans WHERE run_id = ?", kRunPlanColumns);

struct PlanRow {
  std::string plan_id = "p1";
  std::string run_id = "r1";
  std::optional<std::string> parent_plan_id;
  std::int64_t version = 1;
  std::string policy = "auto";
  std::string depth = "direct";
  std::string state = "ready";
  std::string spec_json;
};

class RunPlans : public repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    ASSERT_TRUE(conn().execute("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 1, 1)"));
    ASSERT_TRUE(insert_agent_run(conn(), NewAgentRun{.run_id = "r1", .session_id = "s1", .mode = "w"}, "{}", 1));
  }
  void store(const PlanRow& row) {
    // The version column refuses values below 1, so out-of-range versions
    // are written without the table's checks.
    ASSERT_TRUE(conn().execute("PRAGMA ignore_check_constraints = ON"));
    ASSERT_TRUE(conn().execute_with(
        "INSERT OR REPLACE INTO run_plans (plan_id, run_id, session_id, generation, parent_plan_id, version, policy, "
        "depth, state, last_replan_reason, spec_json, created_at, updated_at) "
        "VALUES (?, ?, 's1', 3, ?, ?, ?, ?, ?, 'why', ?, 10, 20)",
        row.plan_id, row.run_id, row.parent_plan_id, row.version, row.policy, row.depth, row.state, row.spec_json));
  }
  db::DbResult<RunPlanRecord> read() {
    return decode_run_plan_row(conn(), kSelectByRun, db::DbValue::text("r1"));
  }
};

TEST_F(RunPlans, ReadsAConsistentRow) {
  PlanRow row;
  row.policy = "always";
  row.depth = "brief";
  row.spec_json =
      R"( {"planId":"p1","runId":"r1","version":1,"policy":"always","depth":"brief","goal":"g","extra":[1],)"
      R"("steps":[{"id":"s1","title":"Look","dependsOn":[],"acceptance":[{"kind":"file","required":true}]},)"
      R"({"step":"Write it"}],"risks":["r"],"changeReason":null} )"
      "\n";
  store(row);
  auto plan = read();
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->session_id, "s1");
  EXPECT_EQ(plan->generation, 3);
  EXPECT_EQ(plan->policy, types::PlanningPolicy::always);
  EXPECT_EQ(plan->depth, types::PlanningDepth::brief);
  EXPECT_EQ(plan->state, types::PlanningState::ready);
  EXPECT_EQ(plan->last_replan_reason, std::optional<std::string>("why"));
  EXPECT_EQ(plan->created_at, 10);
  EXPECT_EQ(plan->updated_at, 20);
  EXPECT_EQ(plan->spec.goal, "g");
  ASSERT_EQ(plan->spec.steps.size(), 2u);
  EXPECT_TRUE(plan->spec.steps[0].acceptance[0].required);
  EXPECT_EQ(plan->spec.risks, std::vector<std::string>{"r"});
  EXPECT_EQ(plan->spec.schema_version, 2u);
}

TEST_F(RunPlans, RowFailures) {
  struct Case {
    std::string name;
    PlanRow row;
    db::DbErrorKind kind;
    std::string detail;  // empty: not compared
  };
  auto make = [](auto edit) {
    PlanRow row;
    row.spec_json = R"({"planId":"p1","runId":"r1"})";
    edit(row);
    return row;
  };
  const std::string mismatch = "persisted plan columns do not match spec_json";
  const Case cases[] = {
      {"no runId", make([](PlanRow& r) { r.spec_json = R"({"planId":"p1"})"; }), db::DbErrorKind::InvalidParameter,
       mismatch},
      {"version too big", make([](PlanRow& r) { r.version = 4294967296; r.policy = "bogus"; }),
       db::DbErrorKind::InvalidParameter, "invalid persisted plan version"},
      {"negative version", make([](PlanRow& r) { r.version = -1; }), db::DbErrorKind::InvalidParameter,
       "invalid persisted plan version"},
      {"policy differs", make([](PlanRow& r) { r.policy = "always"; }), db::DbErrorKind::InvalidParameter, mismatch},
      {"version differs", make([](PlanRow& r) { r.version = 2; }), db::DbErrorKind::InvalidParameter, mismatch},
      {"parent only in column", make([](PlanRow& r) { r.parent_plan_id = "p0"; }), db::DbErrorKind::InvalidParameter,
       mismatch},
      {"unknown policy word", make([](PlanRow& r) { r.policy = "sometimes"; }), db::DbErrorKind::InvalidParameter,
       "unknown PlanningPolicy: sometimes"},
      {"unknown depth word", make([](PlanRow& r) { r.depth = "Deep"; }), db::DbErrorKind::InvalidParameter,
       "unknown PlanningDepth: Deep"},
      {"unknown state after consistency", make([](PlanRow& r) { r.state = "odd"; }),
       db::DbErrorKind::InvalidParameter, "unknown PlanningState: odd"},
      {"state checked after consistency", make([](PlanRow& r) { r.state = "odd"; r.policy = "never"; }),
       db::DbErrorKind::InvalidParameter, mismatch},
      {"broken json", make([](PlanRow& r) { r.spec_json = "{"; }), db::DbErrorKind::Conversion, ""},
      {"repeated key", make([](PlanRow& r) { r.spec_json = R"({"planId":"p1","runId":"r1","version":1,"version":1})"; }),
       db::DbErrorKind::Conversion, ""},
  };
  for (const auto& c : cases) {
    store(c.row);
    auto plan = read();
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().kind(), c.kind) << c.name;
    if (!c.detail.empty()) {
      EXPECT_EQ(plan.error().detail(), c.detail) << c.name;
    }
  }
}

TEST_F(RunPlans, MissingRowIsNotFound) {
  auto plan = read();
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind(), db::DbErrorKind::NotFound);
}

TEST_F(RunPlans, LookupSession) {
  PlanRow row;
  row.spec_json = R"({"planId":"p1","runId":"r1"})";
  store(row);
  EXPECT_EQ(get_run_plan_session(conn(), "p1").value(), "s1");
  auto missing = get_run_plan_session(conn(), "p9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), db::DbErrorKind::NotFound);
}

TEST_F(RunPlans, DocumentDefaultsAgreeWithAutoAndDirectColumns) {
  PlanRow row;
  row.spec_json = R"({"planId":"p1","runId":"r1","version":1})";
  store(row);
  auto plan = read();
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->spec.policy, types::PlanningPolicy::auto_);
  EXPECT_EQ(plan->spec.depth, types::PlanningDepth::direct);
  EXPECT_EQ(plan->version, 1u);
}

}  // namespace run_plans_test
}  // namespace hadrel::repos
