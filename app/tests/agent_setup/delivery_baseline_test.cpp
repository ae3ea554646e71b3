#include <hadrel_lib/agent/setup/delivery_baseline.hpp>
#include <hadrel_tools_core/types/delivery_candidates.hpp>
#include <hadrel_util/runtime.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace hadrel::app::agent_setup {
namespace {

class DeliveryBaselineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::RuntimeOptions options;
    options.worker_threads = 1;
    options.blocking_threads = 1;
    runtime_ = std::move(*util::Runtime::create(options));
    dir_ = std::filesystem::temp_directory_path() /
           ("baseline-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "sub");
    std::ofstream(dir_ / "a.txt") << "a";
    std::ofstream(dir_ / "sub" / "b.txt") << "b";
  }
  void TearDown() override {
    runtime_->shutdown();
    std::filesystem::remove_all(dir_);
  }

  std::optional<LoopExit> take(DeliveryBaselineInput input) {
    return runtime_->block_on(take_delivery_baseline(std::move(input), registry_));
  }

  std::unique_ptr<util::Runtime> runtime_;
  std::filesystem::path dir_;
  tools_core::DeliveryCandidateRegistry registry_;
};

TEST_F(DeliveryBaselineTest, RecordsTheWorkDirectoryOnce) {
  EXPECT_FALSE(take({"run-1", dir_.string(), std::nullopt, {}}));
  auto baseline = registry_.baseline();
  ASSERT_TRUE(baseline);
  EXPECT_TRUE(baseline->complete);
  ASSERT_EQ(baseline->scan.entries.size(), 2u);
  EXPECT_EQ(baseline->scan.entries[0].path, (dir_ / "a.txt").string());

  // A registry with a baseline is not scanned again.
  std::atomic<int> scans{0};
  DeliveryBaselineInput again{"run-2", dir_.string(), std::nullopt,
                              [&](const auto& roots, const auto& limits, const auto& sandbox) {
                                ++scans;
                                return tools_core::artifact_baseline_scan(roots, limits, sandbox);
                              }};
  EXPECT_FALSE(take(std::move(again)));
  EXPECT_EQ(scans.load(), 0);
  EXPECT_EQ(registry_.baseline(), baseline);
}

TEST_F(DeliveryBaselineTest, ScansWithTheBaselineLimitsAndKeepsAnIncompleteBaseline) {
  DeliveryBaselineInput input{"run-1", dir_.string(), std::nullopt,
                              [](const auto& roots, const auto& limits, const auto&) {
                                EXPECT_EQ(roots, (std::vector<std::string>{roots.front()}));
                                EXPECT_EQ(limits.max_roots, 2u);
                                EXPECT_EQ(limits.max_depth, 8u);
                                EXPECT_EQ(limits.max_entries, 4096u);
                                EXPECT_EQ(limits.max_candidates, 1024u);
                                EXPECT_EQ(limits.max_file_hash_bytes, 268435456u);
                                EXPECT_EQ(limits.max_total_hash_bytes, 268435456u);
                                EXPECT_EQ(limits.budget_seconds, std::chrono::seconds(10));
                                EXPECT_EQ(limits.budget_nanos, std::chrono::nanoseconds(0));
                                tools_core::ArtifactBaseline b;
                                b.complete = false;
                                return b;
                              }};
  EXPECT_FALSE(take(std::move(input)));
  ASSERT_TRUE(registry_.baseline());
  EXPECT_FALSE(registry_.baseline()->complete);
}

TEST_F(DeliveryBaselineTest, AFailedScanEndsLoopSetup) {
  DeliveryBaselineInput input{"run-1", dir_.string(), std::nullopt,
                              [](const auto&, const auto&, const auto&) -> tools_core::ArtifactBaseline {
                                throw std::runtime_error("disk gone");
                              }};
  auto exit = take(std::move(input));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->kind, LoopExit::Kind::failed_message);
  EXPECT_EQ(exit->message, "交付归属基线采样失败：disk gone");
  EXPECT_FALSE(registry_.baseline());
}

TEST(ArtifactBaselineScan, LimitsAndSandbox) {
  const auto dir = std::filesystem::temp_directory_path() / ("baseline-caps-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 5; ++i) std::ofstream(dir / ("f" + std::to_string(i))) << i;
  auto limits = baseline_scan_limits();
  limits.max_entries = 2;
  EXPECT_FALSE(tools_core::artifact_baseline_scan({dir.string()}, limits, std::nullopt).complete);
  // A root outside the sandbox is not scanned.
  auto outside = tools_core::artifact_baseline_scan({dir.string()}, baseline_scan_limits(), std::string("/nowhere"));
  EXPECT_TRUE(outside.scan.entries.empty());
  auto inside = tools_core::artifact_baseline_scan({dir.string()}, baseline_scan_limits(), dir.parent_path().string());
  EXPECT_EQ(inside.scan.entries.size(), 5u);
  std::filesystem::remove_all(dir);
}

TEST(DeliveryCandidateRegistryBaseline, FirstStoredBaselineStays) {
  tools_core::DeliveryCandidateRegistry registry;
  auto first = std::make_shared<const tools_core::ArtifactBaseline>();
  auto second = std::make_shared<const tools_core::ArtifactBaseline>();
  EXPECT_TRUE(registry.store_baseline_once(first));
  EXPECT_FALSE(registry.store_baseline_once(second));
  EXPECT_EQ(registry.baseline(), first);
}

}  // namespace
}  // namespace hadrel::app::agent_setup
