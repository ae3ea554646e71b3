#include <hadrel_lib/agent/setup/run_registrations.hpp>

#include <gtest/gtest.h>

namespace hadrel::app::agent_setup {
namespace {

TEST(RunRegistrationsTest, DataRootHoldersAndIdleness) {
  const std::filesystem::path root = "/tmp/i25-root-a";
  const auto now = std::chrono::steady_clock::now();
  {
    DataRootActivityGuard never(root / "never", "x");
  }
  EXPECT_FALSE(data_root_idle(root / "never", std::chrono::steady_clock::now()));
  EXPECT_TRUE(data_root_idle(root / "never", std::chrono::steady_clock::now() + std::chrono::seconds(60)));

  register_data_root_activity(root, "run-1", "s1");
  auto first = std::make_unique<DataRootActivityGuard>(root, "run-1");
  register_data_root_activity(std::filesystem::path("/tmp//i25-root-a/"), "run-2", "s1");
  auto second = std::make_unique<DataRootActivityGuard>(root, "run-2");
  ASSERT_TRUE(data_root_holder(root, "run-1"));
  EXPECT_TRUE(data_root_holder(root, "run-1")->superseded);
  EXPECT_FALSE(data_root_holder(root, "run-2")->superseded);

  first.reset();
  EXPECT_FALSE(data_root_holder(root, "run-1"));
  EXPECT_FALSE(data_root_idle(root, now + std::chrono::hours(1)));
  second.reset();
  EXPECT_FALSE(data_root_idle(root, std::chrono::steady_clock::now()));
  EXPECT_TRUE(data_root_idle(root, std::chrono::steady_clock::now() + std::chrono::seconds(61)));
}

TEST(RunRegistrationsTest, JobGuardDropsASentResult) {
  auto slot = register_background_job("run-job");
  {
    std::lock_guard lock(slot->mutex);
    slot->result = nlohmann::json{{"done", true}};
  }
  {
    JobRegistryGuard guard("run-job");
    EXPECT_TRUE(background_job_registered("run-job"));
  }
  EXPECT_FALSE(background_job_registered("run-job"));
  EXPECT_TRUE(slot->closed);
  EXPECT_FALSE(slot->result);
}

TEST(RunRegistrationsTest, SidecarOfANewerRunSurvivesTheOlderGuard) {
  auto older = std::make_unique<RunSidecarGuard>("run-s");
  older->record()->pending.push_back("item");
  auto newer = std::make_unique<RunSidecarGuard>("run-s");
  EXPECT_TRUE(older->record()->superseded);
  EXPECT_TRUE(older->record()->pending.empty());
  EXPECT_EQ(find_run_sidecar("run-s"), newer->record());
  older.reset();
  EXPECT_EQ(find_run_sidecar("run-s"), newer->record());
  newer.reset();
  EXPECT_FALSE(find_run_sidecar("run-s"));
  RunSidecarGuard none("");
  EXPECT_FALSE(none.record());
}

TEST(RunRegistrationsTest, HostOverlayUseCount) {
  register_host_overlay("overlay", nlohmann::json{{"a", 1}});
  register_host_overlay("overlay", nlohmann::json{{"a", 2}});
  {
    HostOverlayGuard first("overlay");
  }
  EXPECT_EQ(host_overlay_uses("overlay"), 1u);
  {
    HostOverlayGuard second("overlay");
  }
  EXPECT_FALSE(host_overlay_uses("overlay"));
  HostOverlayGuard inert(std::nullopt);
}

}  // namespace
}  // namespace hadrel::app::agent_setup
