#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/steady_timer.hpp>

#include <hadrel_agent_runtime/checkpoint/checkpoint_file.hpp>
#include <hadrel_lib/agent/compaction/checkpoint_before_compaction.hpp>

#include "../../agent_run/agent_run_fakes.hpp"
#include "compaction_fixtures.hpp"

namespace hadrel::app::agent_compaction {
namespace {

using namespace compaction_test;
using agent_run::agent_run_fakes::run_sync;
using agent_run::agent_run_fakes::test_loop;

// The skeleton with every placeholder filled: a checkpoint the check accepts.
std::string usable_checkpoint() {
  std::istringstream lines{std::string(agent_runtime::checkpoint_skeleton())};
  std::string out;
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "（暂无）" || line == "（无）") line = "a settled fact worth keeping for later steps";
    out += line + "\n";
  }
  return out;
}

class CheckpointBeforeCompaction : public ::testing::Test {
 protected:
  void SetUp() override {
    input_.session_id = "ckpt-" + util::generate_nanoid(util::kNanoidAlphabet, 8);
    input_.session_dir = root_.path / "sessions" / input_.session_id;
    std::filesystem::create_directories(input_.session_dir);
    input_.writer.session_id = input_.session_id;
    input_.writer.session_dir = input_.session_dir;
    input_.writer.health = tracker_->health;
    input_.tracker = tracker_;
    input_.wait_limit = std::chrono::milliseconds(500);
  }
  void TearDown() override { agent_runtime::release_checkpoint_writer(input_.session_id); }
  void write_checkpoint() const { std::ofstream(input_.session_dir / "checkpoint.md") << usable_checkpoint(); }
  // Runs `then` on the test loop after `delay`.
  void after(std::chrono::milliseconds delay, std::function<void()> then) {
    auto timer = std::make_shared<boost::asio::steady_timer>(test_loop(), delay);
    timer->async_wait([timer, then = std::move(then)](const boost::system::error_code&) { then(); });
  }

  ScratchRoot root_;
  std::shared_ptr<CheckpointTracker> tracker_ = std::make_shared<CheckpointTracker>();
  EnsureCheckpointInput input_;
};

TEST_F(CheckpointBeforeCompaction, ACurrentCheckpointIsUsedWithoutWaiting) {
  ASSERT_TRUE(agent_runtime::checkpoint_is_usable(input_.session_dir) == false);
  write_checkpoint();
  ASSERT_TRUE(agent_runtime::claim_checkpoint_writer(input_.session_id));
  input_.wait_limit = std::chrono::milliseconds(60000);
  EXPECT_EQ(run_sync(ensure_checkpoint(input_)), CheckpointReadiness::current);
}

TEST_F(CheckpointBeforeCompaction, ABackgroundWriterThatFinishesInTimeGivesACurrentCheckpoint) {
  ASSERT_TRUE(agent_runtime::claim_checkpoint_writer(input_.session_id));
  after(std::chrono::milliseconds(120), [this] {
    write_checkpoint();
    agent_runtime::release_checkpoint_writer(input_.session_id);
  });
  EXPECT_EQ(run_sync(ensure_checkpoint(input_)), CheckpointReadiness::current);
}

TEST_F(CheckpointBeforeCompaction, AWriterStillRunningAtTheLimitIsReported) {
  ASSERT_TRUE(agent_runtime::claim_checkpoint_writer(input_.session_id));
  input_.wait_limit = std::chrono::milliseconds(100);
  EXPECT_EQ(run_sync(ensure_checkpoint(input_)), CheckpointReadiness::writer_running);
}

TEST_F(CheckpointBeforeCompaction, CancellingTheRunEndsTheWait) {
  ASSERT_TRUE(agent_runtime::claim_checkpoint_writer(input_.session_id));
  input_.wait_limit = std::chrono::milliseconds(60000);
  util::CancellationToken cancel;
  input_.cancel = cancel;
  after(std::chrono::milliseconds(20), [cancel]() mutable { cancel.cancel(); });
  EXPECT_EQ(run_sync(ensure_checkpoint(input_)), CheckpointReadiness::cancelled);
}

TEST_F(CheckpointBeforeCompaction, AnExhaustedWriterIsNotRunAgain) {
  for (int i = 0; i < 3; ++i) tracker_->health->record_failure();
  int calls = 0;
  input_.writer.writer_call = [&calls](std::string, std::string) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    ++calls;
    co_return std::string("unused");
  };
  EXPECT_EQ(run_sync(ensure_checkpoint(input_)), CheckpointReadiness::unavailable);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(std::filesystem::exists(input_.session_dir / "checkpoint.md"));
}

TEST_F(CheckpointBeforeCompaction, AFailedOnSpotWriterLeavesNoCheckpoint) {
  // The writer's model call is not available here, so the on-spot writer fails.
  EXPECT_EQ(run_sync(ensure_checkpoint(input_)), CheckpointReadiness::unavailable);
  EXPECT_EQ(tracker_->counter(), 1U);
}

}  // namespace
}  // namespace hadrel::app::agent_compaction
