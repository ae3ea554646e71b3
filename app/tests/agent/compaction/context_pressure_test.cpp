#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/agent/compaction/context_pressure.hpp>
#include <hadrel_repos/agent_task_tree.hpp>
#include <hadrel_repos/sessions_repo.hpp>

#include "../scratch_main_store.hpp"
#include "compaction_fixtures.hpp"

namespace hadrel::app::agent_compaction {
namespace {

using namespace compaction_test;

TEST(CheckpointThresholds, ComeFromTheDensityText) {
  struct Case {
    std::string density;
    std::vector<std::uint8_t> thresholds;
  };
  const std::vector<Case> cases{
      {"", {40, 60, 80}},          {" standard ", {40, 60, 80}},      {"default", {40, 60, 80}},
      {"dense", {20, 40, 50, 60, 70, 80}}, {"30%, 10, 10, abc, 150", {10, 30}}, {"+25;5 %", {5, 25}},
      {"abc", {40, 60, 80}},       {"0 101", {40, 60, 80}},
  };
  for (const auto& c : cases) EXPECT_EQ(checkpoint_thresholds(c.density), c.thresholds) << c.density;
}

class PressureActions : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.data_root = root_.path;
    state_.session_id = "pressure-" + util::generate_nanoid(util::kNanoidAlphabet, 8);
    state_.history_budget = 100000;
  }
  void act(std::uint64_t total, PressureVerdict verdict = PressureVerdict::none) {
    // The turn reads the goal with its history; the test reads it the same way.
    std::optional<std::string> goal;
    if (store_) {
      core::CoreDbLock lock(*store_);
      if (auto read = repos::get_session_goal(lock.connection(), state_.session_id)) goal = std::move(*read);
    }
    PressureContext run{&history_, cancel_, store_, &notes_, &goal};
    context_pressure_actions(state_, run, total, verdict);
  }

  ScratchRoot root_;
  CompactionState state_;
  std::vector<repos::MessageRecord> history_;
  std::vector<std::string> notes_;
  util::CancellationToken cancel_;
  std::shared_ptr<core::CoreConnection> store_;
};

TEST_F(PressureActions, EachCrossedThresholdStartsOneCheckpointWriter) {
  boost::asio::io_context io;
  state_.spawner = util::TaskSpawner::create_on(io.get_executor());
  struct Step {
    std::uint64_t percent;
    std::set<std::uint8_t> fired;
  };
  // Each writer fails here (no writer model call), so the third failure stops further starts.
  const std::vector<Step> steps{{61, {60}}, {65, {40, 60}}, {66, {40, 60}}, {85, {40, 60, 80}}, {99, {40, 60, 80}}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.percent);
    act(step.percent * 1000);
    {
      std::lock_guard lock(state_.tracker->mutex);
      EXPECT_EQ(state_.tracker->fired, step.fired);
    }
    io.restart();
    io.run();
    EXPECT_FALSE(agent_runtime::checkpoint_writer_in_flight(state_.session_id));
  }
  EXPECT_EQ(state_.tracker->counter(), 3U);
}

TEST_F(PressureActions, AWriterStillRunningForTheSessionKeepsTheThresholdOpen) {
  boost::asio::io_context io;
  state_.spawner = util::TaskSpawner::create_on(io.get_executor());
  ASSERT_TRUE(agent_runtime::claim_checkpoint_writer(state_.session_id));
  act(61000);
  {
    std::lock_guard lock(state_.tracker->mutex);
    EXPECT_TRUE(state_.tracker->fired.empty());
  }
  agent_runtime::release_checkpoint_writer(state_.session_id);
}

TEST_F(PressureActions, NotesAndStatusFollowTheRatio) {
  struct Case {
    std::uint64_t total;
    PressureVerdict verdict;
    std::vector<std::string_view> notes;
    ContextPressureStatus status;
  };
  const std::vector<Case> cases{
      {50000, PressureVerdict::none, {}, {}},
      {86000, PressureVerdict::soft, {kSoftPressureNote, kNearThresholdNote},
       {std::string(kSoftPressureNote), true, 2, 0.7, false, 1}},
      {84000, PressureVerdict::none, {kNearThresholdNote}, {}},
      {95000, PressureVerdict::hard, {kHardPressureNote}, {std::string(kHardPressureNote), true, 1, 0.55, true, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    notes_.clear();
    act(c.total, c.verdict);
    EXPECT_EQ(std::vector<std::string>(c.notes.begin(), c.notes.end()), notes_);
    EXPECT_EQ(state_.pressure_status(), c.status);
  }
  EXPECT_TRUE(state_.pressure_note_given);

  // Without pressure notes the status is cleared, and the near-threshold note still comes.
  state_.switches.pressure_notes = false;
  notes_.clear();
  act(86000, PressureVerdict::soft);
  EXPECT_EQ(notes_, std::vector<std::string>{std::string(kNearThresholdNote)});
  EXPECT_EQ(state_.pressure_status(), ContextPressureStatus{});
}

TEST_F(PressureActions, ACancelledRunDoesNothing) {
  cancel_.cancel();
  act(99000, PressureVerdict::hard);
  EXPECT_TRUE(notes_.empty());
}

TEST_F(PressureActions, ASoftVerdictStartsOnePreLimitSummaryAMinute) {
  boost::asio::io_context io;
  state_.spawner = util::TaskSpawner::create_on(io.get_executor());
  state_.switches.checkpoints = false;
  int started = 0;
  state_.soft_prefire = [&started](std::vector<repos::MessageRecord>, bool, util::CancellationToken) { ++started; };
  for (int i = 0; i < 14; ++i) history_.push_back(text_message("m" + std::to_string(i), "user", "x"));
  act(86000, PressureVerdict::soft);
  EXPECT_EQ(started, 0);  // 14 messages are too few
  history_.push_back(text_message("m14", "user", "x"));
  act(86000, PressureVerdict::soft);
  clear_soft_prefire_in_flight(state_.session_id);
  act(86000, PressureVerdict::soft);
  EXPECT_EQ(started, 1);
}

class GoalStall : public PressureActions {
 protected:
  void SetUp() override {
    PressureActions::SetUp();
    store_ = main_.store();
    main_.exec("INSERT INTO sessions (id, title, created_at, updated_at, goal) VALUES ('" + state_.session_id +
               "', 't', 1, 1, 'ship it')");
  }
  void add_task() {
    core::CoreDbLock lock(*store_);
    ASSERT_TRUE(repos::create_agent_task(lock.connection(), state_.session_id, std::nullopt, "open work"));
  }
  bool stalled() {
    notes_.clear();
    act(1000);
    return std::find(notes_.begin(), notes_.end(), std::string(kGoalStallNote)) != notes_.end();
  }
  agent_test_support::ScratchMainStore main_{"pressure-store-"};
};

TEST_F(GoalStall, FailuresOrAnIdleTaskTreeGiveTheNote) {
  history_ = {text_message("u", "user", "go"), call_message("a1", "c1", "read_file"),
              result_message("r1", "c1", "bad", true), call_message("a2", "c2", "read_file"),
              result_message("r2", "c2", "bad", true)};
  EXPECT_FALSE(stalled());  // five messages are too few
  history_.push_back(text_message("a3", "assistant", "trying"));
  EXPECT_FALSE(stalled());  // two failures and no open task
  add_task();
  EXPECT_TRUE(stalled());   // an open task and no recent task activity
  history_.push_back(call_message("a4", "c4", "task"));
  EXPECT_FALSE(stalled());  // a recent task call
  history_.push_back(result_message("r4", "c4", "bad", true));
  EXPECT_TRUE(stalled());   // three failures among the last ten
}

TEST_F(GoalStall, NoGoalNoNote) {
  main_.exec("UPDATE sessions SET goal = NULL WHERE id = '" + state_.session_id + "'");
  for (int i = 0; i < 3; ++i) history_.push_back(result_message("r" + std::to_string(i), "c", "bad", true));
  for (int i = 0; i < 3; ++i) history_.push_back(text_message("u" + std::to_string(i), "user", "go"));
  EXPECT_FALSE(stalled());
}

}  // namespace
}  // namespace hadrel::app::agent_compaction
