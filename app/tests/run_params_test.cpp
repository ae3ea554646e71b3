#include <hadrel_lib/agent/run/params.hpp>
#include <hadrel_lib/agent/run/persist.hpp>

#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_repos/sessions.hpp>

#include "../../components/hadrel-repos/tests/repos_test_store.hpp"

namespace hadrel::app::agent_run {
namespace {

TEST(RunParams, TelemetryLabels) {
  TelemetryLabelInputs in;
  EXPECT_EQ(telemetry_labels(in).surface, "composer_chat");  // the default source ref
  in.source_ref = "  ";
  EXPECT_EQ(telemetry_labels(in).surface, "composer_chat");
  in.source_ref = "webui";
  EXPECT_EQ(telemetry_labels(in).surface, "webui_chat");
  in.source_ref = " sidebar ";
  EXPECT_EQ(telemetry_labels(in).surface, "sidebar");
  EXPECT_EQ(telemetry_labels(in).traffic, "prod");

  in.source = types::RunSource::channel;
  EXPECT_EQ(telemetry_labels(in).surface, "channel_inbound");
  in.run_hints = repos::RunHints{};
  in.run_hints->workflow_template = repos::RunWorkflowTemplate{" weekly-report ", "Weekly", std::nullopt};
  in.run_hints->preferred_suites = {"analyst"};
  const auto templated = telemetry_labels(in);
  EXPECT_EQ(templated.surface, "template:weekly-report");  // even for a channel run
  EXPECT_EQ(templated.expert_label, "expert:analyst");
  in.telemetry_label = "explicit";
  EXPECT_EQ(telemetry_labels(in).surface, "explicit");

  in.traffic_env = " SMOKE ";
  EXPECT_EQ(telemetry_labels(in).traffic, "smoke");
  in.traffic = "canary";
  EXPECT_EQ(telemetry_labels(in).traffic, "canary");  // an explicit class wins
  TelemetryLabelInputs verify;
  verify.source_ref = "nightly-Verify";
  EXPECT_EQ(telemetry_labels(verify).traffic, "smoke");
  verify.source = types::RunSource::scheduler;
  EXPECT_EQ(telemetry_labels(verify).surface, "scheduler_job");
}

TEST(RunParams, LivingLoopSuitesAndEntries) {
  EXPECT_EQ(living_loop_mode_from(" OFF "), LivingLoopMode::off);
  EXPECT_EQ(living_loop_mode_from("no"), LivingLoopMode::off);
  EXPECT_EQ(living_loop_mode_from("Shadow"), LivingLoopMode::shadow);
  EXPECT_EQ(living_loop_mode_from("1"), LivingLoopMode::standard);
  EXPECT_EQ(living_loop_mode_from(std::nullopt), LivingLoopMode::standard);
  EXPECT_EQ(run_tool_suites("webui"), (std::vector<std::string>{"core", "office", "shell"}));
  EXPECT_EQ(run_tool_suites("channel"),
            (std::vector<std::string>{"core", "office", "browser", "computer_use", "shell"}));
  EXPECT_EQ(normalize_run_entry(" file_drop "), "file_drop");
  EXPECT_EQ(normalize_run_entry("meeting"), "meeting");
  EXPECT_EQ(normalize_run_entry("toolbar"), std::nullopt);
}

class RunLedger : public repos::repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    auto session = repos::create_session(conn(), std::string_view("t"), std::nullopt, "completed", "work");
    ASSERT_TRUE(session);
    params_.run_id = "r1";
    params_.session_id = session->id;
    params_.mode = "execute";
    params_.source_ref = "composer";
    params_.provider_id = "openai";
    params_.model = "gpt-x";
    params_.paths.db_path = path_;
    params_.features = orchestration::profile_features(orchestration::OrchestrationProfile::ledger_shadow);
  }
  std::vector<std::string> journal() {
    repos::RunEventQuery q;
    q.run_id = "r1";
    auto events = repos::list_run_events_after(conn(), q);
    std::vector<std::string> types;
    for (const auto& e : *events) types.push_back(e.event_type);
    return types;
  }
  RunParams params_;
};

TEST_F(RunLedger, StartInsertsARunningRowAndTheTerminalIsRecordedOnce) {
  ASSERT_TRUE(persist_run_started(params_));
  auto row = repos::get_agent_run(conn(), "r1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, repos::RunStatus::running);
  EXPECT_TRUE((*row)->started_at.has_value());
  EXPECT_EQ(nlohmann::ordered_json::parse((*row)->capability_snapshot_json).begin().key(), "runLedger");
  ASSERT_TRUE(record_ledger_terminal(params_, orchestration::RunTerminalOutcome::failed("E", "broke")));
  EXPECT_TRUE(record_ledger_terminal(params_, orchestration::RunTerminalOutcome::failed("E", "broke")));
  EXPECT_FALSE(record_ledger_terminal(params_, orchestration::RunTerminalOutcome::succeeded()));
  row = repos::get_agent_run(conn(), "r1");
  EXPECT_EQ((*row)->status, repos::RunStatus::failed);
  EXPECT_EQ((*row)->error_code, "E");
  EXPECT_EQ((*row)->error_message, "broke");
  EXPECT_EQ(journal(), (std::vector<std::string>{"run.running", "run.failed"}));
}

TEST_F(RunLedger, AnAcceptedRowMovesToRunningAndWithoutTheLedgerNothingIsWritten) {
  ASSERT_TRUE(repos::insert_agent_run(conn(), {.run_id = "r1", .session_id = params_.session_id, .mode = "execute"},
                                      "{}", 1));
  ASSERT_TRUE(persist_run_started(params_));
  auto row = repos::get_agent_run(conn(), "r1");
  EXPECT_EQ((*row)->status, repos::RunStatus::running);
  EXPECT_EQ((*row)->model, "gpt-x");

  params_.run_id = "r2";
  params_.features.event_journal = false;  // the ledger needs both switches
  EXPECT_FALSE(persist_run_started(params_));
  EXPECT_FALSE(record_ledger_terminal(params_, orchestration::RunTerminalOutcome::succeeded()));
  auto none = repos::get_agent_run(conn(), "r2");
  EXPECT_FALSE(none && *none);
}

}  // namespace
}  // namespace hadrel::app::agent_run
