#include <gtest/gtest.h>

#include <fstream>

#include <hadrel_agent_core/context/compact_view.hpp>
#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_lib/agent/compaction/compaction_step.hpp>

#include "../../agent_run/agent_run_fakes.hpp"
#include "../../run_event_recorder.hpp"
#include "../scratch_main_store.hpp"
#include "compaction_fixtures.hpp"

namespace hadrel::app::agent_compaction {
namespace {

using namespace compaction_test;
using agent_run::agent_run_fakes::run_sync;

class CompactionStep : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string session = "step-" + util::generate_nanoid(util::kNanoidAlphabet, 8);
    task_.run.run_id = "r1";
    task_.run.session_id = session;
    task_.store = main_.store();
    task_.events = sink_;
    loop_.task = &task_;
    loop_.compaction = std::make_shared<CompactionState>();
    state().data_root = root_.path;
    state().run_id = "r1";
    state().session_id = session;
    state().history_budget = 1000;
    for (int i = 0; i < 20; ++i) {
      loop_.history.push_back(
          text_message("m" + std::to_string(i), i % 2 == 0 ? "user" : "assistant", std::string(700, 'x')));
      if (i % 2 == 0) loop_.history.back().source = "local";
    }
  }
  CompactionState& state() { return *loop_.compaction; }
  std::optional<agent_loop::SampleOutcome> compact() { return run_sync(compaction_step(loop_, 100000)); }
  std::vector<std::string> compact_events() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->of_type("context_compact")) out.push_back(e.value("status", "") + ":" + e.value("kind", ""));
    return out;
  }

  ScratchRoot root_;
  agent_test_support::ScratchMainStore main_{"compaction-step-"};
  std::shared_ptr<run_event_recorder::RecordingRunEventSink> sink_ =
      std::make_shared<run_event_recorder::RecordingRunEventSink>();
  agent_run::RegularTaskState task_;
  agent_loop::LoopState loop_;
};

TEST_F(CompactionStep, AHardVerdictCompactsTheHistoryWithTheDeterministicDigest) {
  EXPECT_FALSE(compact());
  ASSERT_EQ(loop_.history.size(), 13U);
  EXPECT_EQ(loop_.history[0].source, std::optional<std::string>("compact_view"));
  EXPECT_EQ(loop_.history[1].id, "m8");
  EXPECT_TRUE(loop_.context_compacted);
  EXPECT_EQ(state().generation, 1U);
  EXPECT_EQ(state().compactions, 1U);
  EXPECT_GT(state().baseline_estimate, 0U);
  const auto view = agent_core::read_compact_view(root_.path, state().session_id);
  ASSERT_TRUE(view);
  ASSERT_TRUE(view->user_context);
  EXPECT_EQ((*view->user_context)["messages"].size(), 4U);  // the user's four discarded messages
  EXPECT_EQ((*view->user_context)["archivePath"], (state().session_dir() / "user-context.jsonl").string());
  EXPECT_TRUE(std::filesystem::exists(state().session_dir() / "user-context.jsonl"));
  // No checkpoint could be written here, then the digest of 8 messages.
  EXPECT_EQ(task_.system_notes, (std::vector<std::string>{std::string(kNoCheckpointNote), committed_note("heuristic", 8)}));
  EXPECT_EQ(committed_note("heuristic", 7), "上下文已确定性压缩 7 条旧消息，请依据摘要和近期消息继续。");
  EXPECT_EQ(compact_events(), (std::vector<std::string>{"started:hard", "finished:heuristic"}));
  const auto finished = sink_->of_type("context_compact").back();
  EXPECT_EQ(finished["compactId"], "compact_r1_1");
  EXPECT_EQ(finished["messagesCompacted"], 8);
}

TEST_F(CompactionStep, ABusySessionAsksToSampleAgainAndLeavesTheHistory) {
  auto held = agent_core::acquire_session_op_guard(root_.path, state().session_id);
  ASSERT_TRUE(held);
  const auto before = loop_.history;
  auto outcome = compact();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<agent_loop::SampleAgain>(*outcome));
  EXPECT_EQ(loop_.history, before);
  EXPECT_TRUE(state().forced);
  EXPECT_TRUE(compact_events().empty());
}

TEST_F(CompactionStep, AFailedSaveOfTheUserMessagesKeepsTheHistory) {
  std::filesystem::create_directories(root_.path / "sessions");
  std::ofstream(state().session_dir()) << "not a folder";
  const auto before = loop_.history;
  EXPECT_FALSE(compact());
  EXPECT_EQ(loop_.history, before);
  ASSERT_EQ(task_.system_notes.size(), 1U);
  EXPECT_TRUE(task_.system_notes[0].starts_with(kUserContextSaveFailed));
  EXPECT_TRUE(compact_events().empty());
}

TEST_F(CompactionStep, AViewWrittenElsewhereIsAdoptedWithoutRunningTheEngine) {
  {
    core::CoreDbLock lock(*main_.store());
    ASSERT_TRUE(lock->execute("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('" + state().session_id +
                              "', 't', 1, 1)"));
  }
  for (int i = 0; i < 3; ++i) {
    main_.exec("INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('k" + std::to_string(i) + "', '" +
               state().session_id + "', 'user', 'kept " + std::to_string(i) + "', " + std::to_string(10 + i) + ")");
  }
  ASSERT_TRUE(agent_core::write_compact_view(root_.path, state().session_id,
                                             {"written by another request", "k1", 5, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(compact());
  ASSERT_EQ(loop_.history.size(), 3U);
  EXPECT_EQ(loop_.history[1].id, "k1");
  EXPECT_TRUE(state().forced);
  EXPECT_TRUE(task_.system_notes.empty());
  EXPECT_TRUE(compact_events().empty());
}

TEST_F(CompactionStep, ACancelledRunEndsTheStep) {
  task_.cancel.cancel();
  auto outcome = compact();
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(std::holds_alternative<agent_loop::SampleEnded>(*outcome));
  EXPECT_EQ(std::get<agent_loop::SampleEnded>(*outcome).failure.kind, agent_loop::LoopFailure::Kind::cancelled);
}

TEST_F(CompactionStep, AnOverflowRetryWithoutProgressEndsWithItsCode) {
  state().history_budget = 0;  // nothing to compact against
  state().forced = true;
  state().baseline_generation = 0;
  state().attempts = 1;
  agent_loop::TurnContext context;
  auto outcome = run_sync(prune_and_compact(loop_, context));
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(std::holds_alternative<agent_loop::SampleEnded>(*outcome));
  const auto& failure = std::get<agent_loop::SampleEnded>(*outcome).failure;
  EXPECT_EQ(failure.code, "PROVIDER_HTTP_4XX");
  EXPECT_EQ(failure.message, kOverflowNoProgress);
  EXPECT_EQ(failure.error_kind, std::optional<std::string>("context_overflow"));
  EXPECT_EQ(failure.detail, std::optional<std::string>("compaction_generation_unchanged"));
  EXPECT_FALSE(failure.retryable);
}

}  // namespace
}  // namespace hadrel::app::agent_compaction
