#include <hadrel_orchestration/run_manager/orchestration_profile.hpp>
#include <hadrel_orchestration/run_manager/terminals.hpp>

#include <gtest/gtest.h>

namespace hadrel::orchestration {
namespace {

TEST(OrchestrationProfile, AcceptedSpellingsAndFallbacks) {
  struct Case {
    std::string_view setting;
    OrchestrationProfile profile;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"legacy", OrchestrationProfile::legacy, std::nullopt},
      {"ledger-shadow", OrchestrationProfile::ledger_shadow, std::nullopt},
      {"managed-plan", OrchestrationProfile::managed_plan_beta, std::nullopt},
      {"managed-plan-beta", OrchestrationProfile::managed_plan_beta, std::nullopt},
      {"  durable-flow\n", OrchestrationProfile::durable_flow_beta, std::nullopt},
      {"durable-flow-beta", OrchestrationProfile::durable_flow_beta, std::nullopt},
      {"dag-canary", OrchestrationProfile::dag_canary, std::nullopt},
      {"", OrchestrationProfile::legacy, "system.orchestrationProfile 为空，已回退到 legacy"},
      {"   ", OrchestrationProfile::legacy, "system.orchestrationProfile 为空，已回退到 legacy"},
      {"Legacy", OrchestrationProfile::legacy, "system.orchestrationProfile=Legacy 不受支持，已回退到 legacy"},
  };
  for (const auto& c : cases) {
    const auto r = resolve_orchestration_profile(c.setting);
    EXPECT_EQ(r.profile, c.profile) << c.setting;
    EXPECT_EQ(r.warning, c.warning) << c.setting;
    EXPECT_EQ(r.setting, c.setting);
    EXPECT_EQ(r.features, profile_features(c.profile));
  }
}

TEST(OrchestrationProfile, FeaturePrefixesAndSnapshot) {
  EXPECT_EQ(profile_features(OrchestrationProfile::legacy), RunFeatures{});
  EXPECT_EQ(run_features_json(profile_features(OrchestrationProfile::ledger_shadow)).dump(),
            R"({"runLedger":true,"eventJournal":true,"sessionLane":false,"persistentPlan":false,)"
            R"("durableSubagent":false,"durableWait":false,"stepExecutor":false,"dagScheduler":false})");
  const auto managed = profile_features(OrchestrationProfile::managed_plan_beta);
  EXPECT_TRUE(managed.session_lane && managed.persistent_plan && !managed.durable_subagent);
  const auto durable = profile_features(OrchestrationProfile::durable_flow_beta);
  EXPECT_TRUE(durable.durable_wait && durable.step_executor && !durable.dag_scheduler);
  EXPECT_TRUE(profile_features(OrchestrationProfile::dag_canary).dag_scheduler);
  EXPECT_FALSE(profile_features(OrchestrationProfile::legacy).ledger_on());
  EXPECT_TRUE(profile_features(OrchestrationProfile::ledger_shadow).ledger_on());
  EXPECT_EQ(profile_name(OrchestrationProfile::durable_flow_beta), "durable-flow-beta");
}

TEST(RunOutcomes, WorkerOutcomesNormalise) {
  const auto failed = RunWorkerOutcome::failed("E", "m", "invariant_violation", "detail", true).normalize();
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, RunTerminalOutcome::failed("E", "m"));
  EXPECT_EQ(RunWorkerOutcome::needs_reconciliation("RUN_INCOMPLETE", "r", true).normalize(),
            RunTerminalOutcome::needs_reconciliation("RUN_INCOMPLETE", "r"));
  EXPECT_EQ(RunWorkerOutcome::cancelled(CancelReason::replaced()).normalize(),
            RunTerminalOutcome::cancelled(CancelReason::replaced()));
  EXPECT_FALSE(RunWorkerOutcome::waiting("w", WaitKind::approval).normalize().has_value());
  EXPECT_EQ(RunTerminalOutcome::needs_reconciliation("C", "why").journal_payload(),
            (nlohmann::json{{"code", "C"}, {"reason", "why"}}));
  EXPECT_EQ(terminal_persist_failed("disk").message(), "任务已结束，但终态持久化失败：disk");
  EXPECT_EQ(unstarted_terminal_persist_failed("disk").message(), "任务未启动，但终态持久化失败：disk");
}

}  // namespace
}  // namespace hadrel::orchestration
