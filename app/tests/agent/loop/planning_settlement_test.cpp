#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <hadrel_db/connection.hpp>
#include <hadrel_db/row.hpp>
#include <hadrel_lib/agent/loop/planning_settlement.hpp>
#include <hadrel_lib/agent/loop/settlement_services.hpp>

#include "../../../../components/hadrel-repos/tests/repos_test_store.hpp"

namespace hadrel::app::agent_loop {
namespace planning_settlement_test {

using types::PlanningState;

PlanningRecord record_in(PlanningState state, bool frozen = false) {
  PlanningRecord record;
  record.state = state;
  record.frozen = frozen;
  record.reason = "why";
  return record;
}

TEST(PlanningSettlement, EachStateSettlesOrNot) {
  struct Case {
    PlanningRecord start;
    bool settles;
    std::optional<std::string> decision;  // the decision word of a settlement
  };
  const std::vector<Case> cases = {
      {record_in(PlanningState::assessing), true, "direct_answer"},
      {record_in(PlanningState::reconnaissance), true, "direct_answer"},
      {record_in(PlanningState::ready), true, std::nullopt},
      {record_in(PlanningState::executing), true, std::nullopt},
      {record_in(PlanningState::skipped), true, std::nullopt},
      {record_in(PlanningState::settled), true, std::nullopt},
      {record_in(PlanningState::replanning), false, std::nullopt},
      // A frozen record is not decided: assessing stays assessing and is not settled.
      {record_in(PlanningState::assessing, true), false, std::nullopt},
      {record_in(PlanningState::ready, true), true, std::nullopt},
  };
  for (const auto& c : cases) {
    SharedPlanningRecord shared;
    shared.replace(c.start);
    const auto settled = settle_planning_record(shared);
    const std::string what(types::word_of(c.start.state));
    ASSERT_EQ(settled.has_value(), c.settles) << what << " frozen=" << c.start.frozen;
    EXPECT_EQ(shared.clone(), c.start) << "the shared record changes only when published: " << what;
    if (!settled) continue;
    EXPECT_EQ(settled->record.state, PlanningState::settled) << what;
    EXPECT_EQ(settled->reason, std::optional<std::string>("why"));
    EXPECT_EQ(settled->record.decision ? std::optional(settled->record.decision->word) : std::nullopt, c.decision)
        << what;
    EXPECT_EQ(planning_decision_word(*settled), "direct");
  }
}

TEST(PlanningSettlement, DecisionTransitions) {
  auto frozen = record_in(PlanningState::assessing, true);
  frozen.decision = PlanningDecision{"planned", std::string("t"), std::nullopt};
  const auto kept = frozen;
  EXPECT_EQ(decide_unassessed_planning(frozen).kind, PlanningTransition::Kind::already_decided);
  EXPECT_EQ(frozen, kept);

  auto open = record_in(PlanningState::reconnaissance);
  EXPECT_EQ(decide_unassessed_planning(open).kind, PlanningTransition::Kind::decided_now);
  EXPECT_EQ(open.state, PlanningState::skipped);

  auto executing = record_in(PlanningState::executing);
  const auto skip = decide_unassessed_planning(executing);
  EXPECT_EQ(skip.kind, PlanningTransition::Kind::skip);
  EXPECT_EQ(skip.state, PlanningState::executing);

  EXPECT_FALSE(build_planning_settlement(false, record_in(PlanningState::settled)));
  types::PlanSpecV2 plan;
  plan.goal = "g";
  auto planned = record_in(PlanningState::settled);
  planned.plan = plan;
  EXPECT_EQ(planning_decision_word(*build_planning_settlement(true, planned)), "planned");
}

TEST(PlanningSettlement, LedgerReadErrors) {
  const auto failed = planning_ledger_read_error(std::unexpected(db::DbError::not_found()));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with(kPlanningLedgerReadPrefix)) << failed.error();
  repos::AgentRunRecord run;
  run.run_id = "r1";
  EXPECT_EQ(planning_ledger_read_error(std::optional<repos::AgentRunRecord>(run))->run_id, "r1");
}

class PlanningSettlementWrite : public repos::repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    if (HasFatalFailure()) return;
    exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 1, 1);"
         "INSERT INTO agent_runs (run_id, session_id, source, status, mode, created_at, updated_at, state_version) "
         "VALUES ('r1', 's1', 'local', 'running', 'work', 1, 1, 4)");
  }
  void exec(const std::string& sql) {
    auto done = conn().execute_batch(sql);
    ASSERT_TRUE(done) << done.error().text();
  }
  PlanningSettled direct() {
    SharedPlanningRecord shared;
    return *settle_planning_record(shared);
  }
};

TEST_F(PlanningSettlementWrite, DirectAnswerIsJournalledAtTheRunsStateVersion) {
  ASSERT_TRUE(write_planning_settlement(conn(), "r1", "s1", direct()));
  auto rows = conn().query_rows("SELECT event_type, state_version, payload_json FROM run_events");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].get_string(0).value(), "planning.settled");
  EXPECT_EQ((*rows)[0].get_i64(1).value(), 4);
  EXPECT_EQ(nlohmann::json::parse((*rows)[0].get_string(2).value()),
            (nlohmann::json{{"state", "settled"}, {"decision", "direct"}, {"plan", nullptr}, {"reason", nullptr}}));
}

TEST_F(PlanningSettlementWrite, FailuresSayWhetherTheRunCouldBeRead) {
  const auto missing = write_planning_settlement(conn(), "r-none", "s1", direct());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().read_failed);
  EXPECT_TRUE(missing.error().message.starts_with(kPlanningLedgerReadPrefix));

  exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON run_events BEGIN SELECT RAISE(ABORT, 'journal full'); END");
  const auto refused = write_planning_settlement(conn(), "r1", "s1", direct());
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().read_failed);
  EXPECT_TRUE(refused.error().message.starts_with(kPlanningPersistFailedPrefix));
  EXPECT_NE(refused.error().message.find("journal full"), std::string::npos);
}

TEST(ChildSettlementResult, OutcomesBecomeTheStepSettlementsResults) {
  EXPECT_EQ(child_settlement_result(ChildrenSettledCount{3})->settled, 3u);
  EXPECT_EQ(child_settlement_result(ChildrenTimedOut{2}).error().code, "PENDING_CHILD_TIMEOUT");
  EXPECT_EQ(child_settlement_result(ChildFailed{"c1", "boom"}).error().code, "PENDING_CHILD_FAILED");
  EXPECT_EQ(child_settlement_result(ChildrenCancelled{}).error().kind, LoopFailure::Kind::cancelled);
  EXPECT_EQ(child_settlement_result(ChildWaitError{std::string(kChildWaitNeedsRun)}).error().message, kChildWaitNeedsRun);
}

}  // namespace planning_settlement_test
}  // namespace hadrel::app::agent_loop
