#include <gtest/gtest.h>

#include <hadrel_extensions/candidate_sampling.hpp>
#include <hadrel_lib/agent/loop/run_input_service.hpp>
#include <hadrel_lib/agent/run/run_task_state.hpp>
#include <hadrel_types/artifact_class.hpp>

#include "delivery_fixture.hpp"

namespace hadrel::app::agent_delivery::delivery_test {
namespace {

class DeliveryCandidates : public DeliveryFixture {
 protected:
  std::expected<std::size_t, agent_loop::LoopFailure> register_with(std::string extra = {}) {
    return block_on(register_delivery_candidates(run(), std::move(extra)));
  }
};

TEST_F(DeliveryCandidates, WithoutASamplerNothingIsRegistered) {
  state_->candidate_paths.add(write("outputs/a.docx", "PK"));
  auto registered = register_with();
  ASSERT_TRUE(registered);
  EXPECT_EQ(*registered, 0U);
  EXPECT_FALSE(state_->candidates_registered);
  EXPECT_TRUE(column("SELECT id FROM artifacts").empty());
}

TEST_F(DeliveryCandidates, RequiredKindsAreSampledRegisteredAndStored) {
  if (beside_workspace_is_writable()) GTEST_SKIP() << "the test folder lies in a temporary folder every run may write";
  arm({1, 2});  // xlsx, pptx
  write("outputs/deck.pptm", "PK deck");
  write("outputs/book.xlsx", "PK book");
  write("outputs/notes.txt", "text");
  write("outputs/memo.docx", "PK memo");
  state_->candidate_paths.add("<workspace>/outputs/deck.pptm");
  state_->candidate_paths.add(workspace().string() + "/outputs/notes.txt");
  state_->candidate_paths.add(workspace().string() + "/outputs/memo.docx");
  // A file of a required kind that the sandbox would not let the run write is dropped.
  state_->candidate_paths.add(write("../outside/other.xlsx", "PK other"));
  auto registered = register_with(workspace().string() + "/outputs/book.xlsx");
  ASSERT_TRUE(registered) << registered.error().message;
  EXPECT_EQ(*registered, 2U);
  EXPECT_TRUE(state_->candidates_registered);
  EXPECT_EQ(state_->delivered_paths.paths(),
            (std::vector<std::string>{workspace().string() + "/outputs/deck.pptm",
                                      workspace().string() + "/outputs/book.xlsx"}));
  // The ledger knows them as primary candidates of their kinds, and they are up to date.
  ledger_->with_ledger([](const tools_core::DeliveryLedger& l, const auto& candidates) {
    EXPECT_EQ(l.delivered_kinds, (std::set<std::uint8_t>{1, 2}));
    ASSERT_EQ(candidates.size(), 2U);
    EXPECT_EQ(candidates[0].area, "primary");
    EXPECT_TRUE(l.up_to_date());
  });
  EXPECT_EQ(column("SELECT title FROM artifacts ORDER BY title"), (std::vector<std::string>{"book.xlsx", "deck.pptm"}));
  EXPECT_EQ(sink_->of_type("artifact").size(), 2U);
  // A second registration finds them already in the ledger.
  auto again = register_with();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0U);
}

TEST_F(DeliveryCandidates, SamplingFailuresAreUnverifiedDeliveries) {
  state_->candidate_paths.add(write("outputs/a.docx", "PK"));
  arm({0}, [](const auto&, const auto&) -> std::expected<std::vector<tools_core::SampledCandidate>, std::string> {
    return std::unexpected(std::string("disk gone"));
  });
  auto failed = register_with();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "DELIVERY_UNVERIFIED");
  EXPECT_EQ(failed.error().message, "无法安全登记交付候选：交付候选内容采样失败：disk gone");
  arm({0}, [](const auto&, const auto&) -> std::expected<std::vector<tools_core::SampledCandidate>, std::string> {
    throw std::runtime_error("pool down");
  });
  failed = register_with();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "无法安全登记交付候选：交付候选采样运行时不可用：pool down");
}

TEST_F(DeliveryCandidates, CandidateStateFollowsTheTableVersion) {
  auto state = read_delivery_candidates(ledger_.get());
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->up_to_date);  // nothing was registered yet
  ASSERT_TRUE(register_with());
  EXPECT_TRUE(read_delivery_candidates(ledger_.get())->up_to_date);
  ledger_->add({"markdown", "a.md", "/w/a.md", "primary"});
  state = read_delivery_candidates(ledger_.get());
  EXPECT_FALSE(state->up_to_date);
  EXPECT_EQ(state->candidates.size(), 1U);
  ASSERT_TRUE(register_with());
  // New user input drained into the run starts the checks afresh.
  agent_run::RegularTaskState task;
  task.base_context.delivery_candidates = ledger_;
  agent_loop::LoopState loop;
  loop.task = &task;
  const auto drain = agent_loop::drain_context_of(loop, {});
  ASSERT_TRUE(drain.user_input_arrived);
  drain.user_input_arrived();
  ledger_->with_ledger([](const tools_core::DeliveryLedger& l, const auto&) {
    EXPECT_EQ(l.version.first, 1U);
    EXPECT_EQ(l.turn_registrations, 0U);
    EXPECT_FALSE(l.up_to_date());
  });
}

TEST(CandidateSampling, ReadableRegularFilesNotYetKnown) {
  const char* base = std::getenv("TOLVANE_TEST_TMP");
  const auto dir = (base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
                   ("sampling-" + util::generate_nanoid(util::kNanoidAlphabet, 8));
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "a.docx") << "a";
  std::ofstream(dir / "known.pdf") << "k";
  std::filesystem::create_symlink(dir / "a.docx", dir / "link.docx");
  const auto a = (dir / "a.docx").string();
  auto sampled = extensions::sample_candidate_contents(
      {a, a, (dir / "missing.pdf").string(), (dir / "sub").string(), (dir / "link.docx").string(),
       (dir / "known.pdf").string()},
      {types::normalize_artifact_path((dir / "known.pdf").string())});
  ASSERT_TRUE(sampled);
  ASSERT_EQ(sampled->size(), 1U);
  EXPECT_EQ((*sampled)[0], (tools_core::SampledCandidate{"document", "a.docx", a, true}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hadrel::app::agent_delivery::delivery_test
