#include <hadrel_lib/agent/korrin/decision_pickup.hpp>
#include <hadrel_lib/agent/korrin/decision_questions.hpp>
#include <hadrel_lib/agent/korrin/decision_registry.hpp>
#include <hadrel_lib/agent/loop/loop_state.hpp>

#include <gtest/gtest.h>

#include <hadrel_repos/run_journal.hpp>
#include <hadrel_util/ids.hpp>

#include "../../agent_run/agent_run_fakes.hpp"
#include "../scratch_main_store.hpp"

namespace hadrel::app::agent_korrin {
namespace {

using agent_run::agent_run_fakes::run_sync;

class DecisionPickup : public ::testing::Test {
 protected:
  void SetUp() override {
    run_id_ = "run-" + util::generate_nanoid(util::kNanoidAlphabet, 10);
    main_.exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 1, 1)");
    main_.exec("INSERT INTO agent_runs (run_id, session_id, source, status, mode, created_at, updated_at) VALUES ('" +
               run_id_ + "', 's1', 'local', 'running', 'work', 1, 1)");
    task_.run.run_id = run_id_;
    task_.run.session_id = "s1";
    task_.run.run_mode = "work";
    task_.store = main_.store();
    loop_.task = &task_;
    loop_.tool_names = {"read_file"};
  }
  std::size_t advice_rows() {
    core::CoreDbLock lock(*main_.store());
    repos::RunEventQuery query;
    query.run_id = run_id_;
    auto rows = repos::list_run_events_after(lock.connection(), query).value();
    return static_cast<std::size_t>(
        std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.event_type == "decision.advice"; }));
  }

  agent_test_support::ScratchMainStore main_{"decision-pickup-"};
  std::string run_id_;
  agent_run::RegularTaskState task_;
  agent_loop::LoopState loop_;
};

TEST_F(DecisionPickup, FinishedAdviceIsJournalledOnceAndSuggestedOnEveryRequest) {
  auto slot = new_decision_slot();
  ASSERT_TRUE(decision_register(run_id_, slot));
  run_sync(pick_up_decision_advice(loop_));  // still thinking: nothing yet
  EXPECT_TRUE(task_.system_notes.empty());
  EXPECT_EQ(advice_rows(), 0u);

  DecisionRecord record;
  record.suggestions = {korrin_suggestion_text("tool", "read_file")};
  record.suggested_tool = "read_file";
  slot->complete(record);
  run_sync(pick_up_decision_advice(loop_));
  EXPECT_EQ(advice_rows(), 1u);
  ASSERT_EQ(task_.system_notes.size(), 1u);
  EXPECT_EQ(task_.system_notes[0], record.suggestions[0]);

  task_.system_notes.clear();
  run_sync(pick_up_decision_advice(loop_));
  EXPECT_EQ(advice_rows(), 1u);
  EXPECT_EQ(task_.system_notes.size(), 1u);
}

TEST_F(DecisionPickup, ARunWithoutDecisionIsLeftAlone) {
  run_sync(pick_up_decision_advice(loop_));
  EXPECT_TRUE(task_.system_notes.empty());
  EXPECT_EQ(advice_rows(), 0u);
  EXPECT_FALSE(read_run_decision(run_id_).has_value());
}

}  // namespace
}  // namespace hadrel::app::agent_korrin
