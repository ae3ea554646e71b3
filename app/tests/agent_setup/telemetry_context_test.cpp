#include <hadrel_lib/agent/run/persist.hpp>
#include <hadrel_lib/agent/setup/telemetry_context.hpp>

#include <gtest/gtest.h>

#include "../observation_recorder.hpp"
#include "run_setup_fixture.hpp"

namespace hadrel::app::agent_setup {
namespace {

class TelemetryContext : public run_setup_fixture::RunSetupStore {
 protected:
  observation_recorder::ObservationRecorder recorder_;
};

TEST_F(TelemetryContext, JournalledOnceAndInstalled) {
  auto p = params("run-t", "ledger-shadow");
  ASSERT_TRUE(agent_run::persist_run_started(*p));
  record_run_telemetry_context(*p);
  record_run_telemetry_context(*p);
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_events WHERE run_id = 'run-t' AND event_type = 'telemetry.context'"), 1);
  auto installed = installed_run_telemetry_context("run-t");
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->environment, "production");
  EXPECT_EQ(installed->auth_kind, "none");
  EXPECT_EQ(installed->policy_mode, "shadow");
  EXPECT_TRUE(recorder_.seen().empty());

  auto blank = params("  ");
  record_run_telemetry_context(*blank);
  EXPECT_TRUE(installed_run_telemetry_context("  "));
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_events WHERE event_type = 'telemetry.context'"), 1);
}

TEST_F(TelemetryContext, AServiceRunWithoutTokenReportsItMissing) {
  auto p = params("run-svc");
  ServiceRunInputs service;
  service.service_run = true;
  record_run_telemetry_context(*p, service);
  ASSERT_EQ(recorder_.seen().size(), 1u);
  EXPECT_EQ(recorder_.seen()[0].kind, "auth_probe");
  EXPECT_EQ(recorder_.seen()[0].code, "token_missing");
  EXPECT_EQ(installed_run_telemetry_context("run-svc")->auth_kind, "none");
}

}  // namespace
}  // namespace hadrel::app::agent_setup
