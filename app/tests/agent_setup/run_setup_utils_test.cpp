#include <hadrel_lib/agent/setup/run_setup_utils.hpp>

#include <gtest/gtest.h>

#include <hadrel_repos/agent_runs.hpp>

#include "run_setup_fixture.hpp"

namespace hadrel::app::agent_setup {
namespace {

class RunSetupUtilsTest : public run_setup_fixture::RunSetupStore {};

TEST_F(RunSetupUtilsTest, SessionStillExists) {
  util::CancellationToken cancel;
  EXPECT_TRUE(session_still_exists({session_, cancel, &conn()}));
  EXPECT_FALSE(session_still_exists({"no-such-session", cancel, &conn()}));
  EXPECT_FALSE(session_still_exists({session_, cancel, nullptr}));
  // A failing lookup answers false.
  exec("ALTER TABLE sessions RENAME TO sessions_gone");
  EXPECT_FALSE(session_still_exists({session_, cancel, &conn()}));
  exec("ALTER TABLE sessions_gone RENAME TO sessions");
  // A cancelled run answers false although its session exists.
  cancel.cancel();
  EXPECT_FALSE(session_still_exists({session_, cancel, &conn()}));
}

TEST_F(RunSetupUtilsTest, PlanSnapshotFallbackIsJournalled) {
  EXPECT_EQ(plan_snapshot_fallback_line("bad json"), "[planning] 忽略计划快照并重新评估: bad json");
  ASSERT_TRUE(repos::insert_agent_run(conn(), repos::NewAgentRun{.run_id = "run-f", .session_id = session_, .mode = "w"},
                                      "{}", 1));
  report_plan_snapshot_fallback(conn(), "run-f", session_, kSnapshotInvalidKind, "bad json");
  auto row = conn().query_row(
      "SELECT payload_json FROM run_events WHERE run_id = 'run-f' AND event_type = 'planning.snapshot_invalid'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(nlohmann::json::parse(*(**row).get_string(0)), (nlohmann::json{{"error", "bad json"}}));
}

TEST(SeedTodoItems, MapsStatusesAndKeepsListOrder) {
  auto step = [](std::string id, types::PlanStepStatus status) {
    types::PlanStepV2 s;
    s.id = id;
    s.title = "title " + id;
    s.status = status;
    return s;
  };
  using S = types::PlanStepStatus;
  const std::vector<types::PlanStepV2> first = {step("a", S::completed)};
  const std::vector<types::PlanStepV2> second = {step("s1", S::pending), step("s2", S::in_progress),
                                                 step("s3", S::completed), step("s4", S::blocked),
                                                 step("s5", S::skipped)};
  const auto items = seed_todo_items(std::span<const types::PlanStepV2>(first), second);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& item : items) {
    EXPECT_EQ(item.text, "title " + item.id);
    EXPECT_FALSE(item.kind || item.wanted_ext);
    seen.emplace_back(item.id, item.status);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"a", "completed"},
                                                                    {"s1", "pending"},
                                                                    {"s2", "in_progress"},
                                                                    {"s3", "completed"},
                                                                    {"s4", "pending"},
                                                                    {"s5", "cancelled"}}));
  EXPECT_EQ(seed_todo_items(std::nullopt, second).size(), 5u);
}

TEST(DelegationToolFilter, KeepsEverythingButTheFiveDelegationTools) {
  for (const char* name : {"delegate_task", "delegate_tasks", "kill_subagent", "await_subagents", "get_subagent_status"}) {
    EXPECT_FALSE(is_not_delegation_tool(name)) << name;
  }
  for (const char* name : {"read_file", "delegate", "Delegate_task", ""}) EXPECT_TRUE(is_not_delegation_tool(name)) << name;
}

}  // namespace
}  // namespace hadrel::app::agent_setup
