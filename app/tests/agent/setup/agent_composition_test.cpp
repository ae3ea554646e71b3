#include <hadrel_lib/agent/setup/agent_composition.hpp>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace hadrel::app::agent_setup {
namespace {

EnvReader env_with(std::optional<std::string> path, int* reads = nullptr) {
  return [path, reads](std::string_view name) -> std::optional<std::string> {
    if (reads) ++*reads;
    EXPECT_EQ(name, kAgentBundlesPathEnv);
    return path;
  };
}

TEST(AgentComposition, BuiltInDocumentHasTheElevenBundlesInOrderAndNamesTheProduct) {
  AgentCompositionCell cell;
  auto loaded = load_agent_composition(cell, types::RunSource::scheduler, env_with(std::nullopt));
  ASSERT_TRUE(loaded) << loaded.error();
  const auto& c = **loaded;
  EXPECT_EQ(c.profile_id, "hadrel.product");
  EXPECT_EQ(c.host_surface, "stdio");
  EXPECT_EQ(c.run_source, "scheduler");
  std::vector<std::string> ids;
  std::vector<std::int64_t> orders;
  for (const auto& b : *c.bundles) {
    ids.push_back(b.id);
    orders.push_back(b.order);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"task-understanding", "automation", "skill-discovery", "skill-learning",
                                           "office", "report-visualization", "web-tools", "browser", "computer-use",
                                           "im", "delegation"}));
  EXPECT_EQ(orders, (std::vector<std::int64_t>{50, 100, 110, 115, 200, 210, 220, 225, 230, 240, 250}));
  const auto& learning = (*c.bundles)[3];
  EXPECT_EQ(learning.requires_tools, std::vector<std::string>{"save_skill"});
  ASSERT_TRUE(learning.content);
  EXPECT_NE(learning.content->find("这是 Tolvane 保存与资源合同的指导"), std::string::npos);
  EXPECT_EQ(learning.content->find("{{productDisplayName}}"), std::string::npos);
  EXPECT_EQ((*c.bundles)[7].requires_tools, std::vector<std::string>{"browser_snapshot"});
  EXPECT_EQ((*c.bundles)[2].requires_tools, std::vector<std::string>{"discover_extensions"});
}

TEST(AgentComposition, DisplayNameIsJsonEscapedIntoTheSentence) {
  const std::string doc = builtin_agent_bundle_document("A \"B\"");
  EXPECT_NE(doc.find(R"(这是 A \"B\" 保存与资源合同的指导)"), std::string::npos);
  EXPECT_THROW(builtin_agent_bundle_document("\xff"), std::logic_error);
}

class AgentCompositionFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("bundles-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json");
  }
  void TearDown() override { std::filesystem::remove(path_); }
  void write(const std::string& text) { std::ofstream(path_) << text; }
  std::filesystem::path path_;
};

TEST_F(AgentCompositionFile, FailuresCarryTheirPrefixAndAreNotCached) {
  AgentCompositionCell cell;
  auto missing = load_agent_composition(cell, types::RunSource::local, env_with(path_.string()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("读取可信 Agent bundle 失败: ")) << missing.error();

  write(R"({"schemaVersion":2,"profileId":"p","bundles":[]})");
  auto wrong = load_agent_composition(cell, types::RunSource::local, env_with(path_.string()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Agent Profile 解析失败: 不支持的 Agent bundle schemaVersion");
  EXPECT_FALSE(cell.composition);

  write(R"({"schemaVersion":1,"profileId":"p","bundles":[{"id":"x","order":1,"activation":"always","prompt":"im"}]})");
  auto good = load_agent_composition(cell, types::RunSource::api, env_with(path_.string()));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ((*good)->bundles->size(), 1u);
}

TEST_F(AgentCompositionFile, LaterCallsOfTheRunShareTheFirstLoad) {
  write(R"({"schemaVersion":1,"profileId":"p","bundles":[]})");
  AgentCompositionCell cell;
  int reads = 0;
  std::vector<SharedComposition> seen(4);
  std::vector<std::thread> callers;
  for (auto& slot : seen) {
    callers.emplace_back([&, out = &slot] {
      *out = *load_agent_composition(cell, types::RunSource::local, env_with(path_.string(), &reads));
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(reads, 1);
  for (const auto& c : seen) EXPECT_EQ(c.get(), seen[0].get());
}

}  // namespace
}  // namespace hadrel::app::agent_setup
