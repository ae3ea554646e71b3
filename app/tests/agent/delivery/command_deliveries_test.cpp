#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <hadrel_extensions/candidate_sampling.hpp>
#include <hadrel_lib/agent/delivery/command_deliveries.hpp>
#include <hadrel_lib/agent/delivery/finish_delivery.hpp>
#include <hadrel_lib/agent/run/run_task_state.hpp>

#include "delivery_fixture.hpp"

namespace hadrel::app::agent_delivery::delivery_test {
namespace {

using Sampled = std::expected<std::vector<tools_core::SampledCandidate>, std::string>;

TEST(CommandNamedFiles, DocumentWordsOfTheCommandOnceEach) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"python create_docx.py --out=outputs/a.docx", {"outputs/a.docx"}},
      {R"(pandoc 'my notes.md' -o "outputs/my report.pdf")", {"outputs/my report.pdf"}},
      {"soffice --convert-to pdf deck.PPTX > outputs/log.txt", {"deck.PPTX"}},
      {"cp a.xlsx b.xlsm;cp a.xlsx c.doc", {"a.xlsx", "b.xlsm", "c.doc"}},
      {"ls -la outputs", {}},
      {"", {}},
  };
  for (const auto& [command, files] : cases) EXPECT_EQ(command_named_files(command), files) << command;
}

class CommandDeliveries : public DeliveryTaskFixture {
 protected:
  static tools_core::CandidateSampler failing() {
    return [](const auto&, const auto&) -> Sampled { return std::unexpected(std::string("disk gone")); };
  }
  std::optional<agent_run::RunStop> sample(const std::string& command) {
    return block_on(sample_command_deliveries(task_, nlohmann::json{{"command", command}}));
  }
};

TEST_F(CommandDeliveries, NamedDocumentsInsideTheWorkspaceAreSampledAndStored) {
  arm({0, 3});  // docx, pdf
  const std::string memo = write("outputs/memo.docx", "PK memo");
  const std::string paper = write("outputs/paper.pdf", "%PDF-1.4");
  write("outputs/table.xlsx", "PK table");  // not a required kind
  std::filesystem::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "x.docx") << "PK x";
  std::filesystem::create_symlink(dir_ / "outside" / "x.docx", workspace() / "outputs" / "alias.docx");
  std::filesystem::create_directory_symlink(dir_ / "outside", workspace() / "outputs" / "linked");
  const auto stop = sample("python build.py outputs/memo.docx outputs/paper.pdf outputs/table.xlsx ../outside/x.docx "
                           "outputs/alias.docx outputs/linked/x.docx");
  EXPECT_EQ(stop, std::nullopt);
  EXPECT_TRUE(state_->candidates_registered);
  EXPECT_EQ(state_->delivered_paths.paths(), (std::vector<std::string>{memo, paper}));
  EXPECT_EQ(column("SELECT title FROM artifacts ORDER BY title"), (std::vector<std::string>{"memo.docx", "paper.pdf"}));
}

TEST_F(CommandDeliveries, AFailedSamplingStopsWithTheUnverifiedCode) {
  write("outputs/memo.docx", "PK memo");
  arm({0}, failing());
  const auto stop = sample("python create_docx.py --out outputs/memo.docx");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, "DELIVERY_UNVERIFIED");
  EXPECT_EQ(stop->message, "无法安全收敛命令交付候选：交付候选内容采样失败：disk gone");
  // Nothing to sample (no document named, or only refused ones) cannot fail.
  EXPECT_EQ(sample("echo done"), std::nullopt);
  EXPECT_EQ(sample("cat ../elsewhere/a.docx"), std::nullopt);
  // A run without a delivery tracker samples nothing.
  task_.delivery.reset();
  EXPECT_EQ(sample("python create_docx.py --out outputs/memo.docx"), std::nullopt);
}

TEST_F(CommandDeliveries, FinishRegistersTheRunsCandidates) {
  arm({2});  // pptx
  state_->candidate_paths.add(write("outputs/deck.pptx", "PK deck"));
  state_->candidate_paths.add(write("outputs/notes.md", "notes"));
  auto added = block_on(finish_delivery_step(task_));
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, 1U);
  EXPECT_EQ(column("SELECT title FROM artifacts"), (std::vector<std::string>{"deck.pptx"}));
  // Registered once: finishing again adds nothing.
  added = block_on(finish_delivery_for(task_)());
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 0U);

  arm({2}, failing());
  state_->candidate_paths.add(write("outputs/other.pptx", "PK other"));
  added = block_on(finish_delivery_step(task_));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "无法安全登记交付候选：交付候选内容采样失败：disk gone");

  task_.delivery.reset();
  added = block_on(finish_delivery_step(task_));
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 0U);
}

}  // namespace
}  // namespace hadrel::app::agent_delivery::delivery_test
