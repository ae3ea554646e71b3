#include <gtest/gtest.h>

#include <hadrel_lib/agent/delivery/delivery_services.hpp>
#include <hadrel_lib/agent/loop/turn_driver.hpp>
#include <hadrel_lib/agent/run/run_task_state.hpp>

#include "delivery_fixture.hpp"

namespace hadrel::app::agent_delivery::delivery_test {
namespace {

// The end of a turn with the run's delivery services in place: a model that
// answers at once, and the files its tools wrote already in the ledger.
class DeliveryTurnEnd : public DeliveryFixture {
 protected:
  void SetUp() override {
    DeliveryFixture::SetUp();
    state_->snapshot_root = snapshots();
    task_.run.run_id = "r1";
    task_.run.session_id = "s1";
    task_.run.work_dir = workspace().string();
    task_.store = store_.store();
    task_.events = sink_;
    task_.base_context = run().context;
    task_.base_context.delivery_candidates = ledger_;
    task_.delivery = state_;
    loop_.task = &task_;
    add_delivery_services(loop_.services, ledger_.get());
  }
  agent_loop::LoopResult turn_ending_with_answer() {
    agent_loop::StepCompletion answer;
    answer.text = answer.raw_text = "Done.";
    loop_.test_outcomes.emplace();
    loop_.test_outcomes->push_back(agent_loop::SampleCompletion{std::move(answer)});
    return block_on(agent_loop::turn_driver(loop_));
  }
  static agent_loop::LoopFailure failure_of(const agent_loop::LoopResult& result) {
    if (const auto* failed = std::get_if<agent_loop::LoopFailed>(&result)) return failed->failure;
    return agent_loop::LoopFailure::plain("the run did not fail");
  }
  agent_run::RegularTaskState task_;
  agent_loop::LoopState loop_;
};

TEST_F(DeliveryTurnEnd, AMissingRequiredDeliveryFailsTheRunWithItsCode) {
  loop_.required_deliveries = {"docx"};
  const auto failure = failure_of(turn_ending_with_answer());
  EXPECT_EQ(failure.code, "FILE_DELIVERY_INCOMPLETE");
  EXPECT_EQ(failure.message, "This task did not deliver the requested .docx file.");
  EXPECT_EQ(failure.detail, "No primary .docx artifact was registered");
}

TEST_F(DeliveryTurnEnd, AWrittenRequiredDeliveryLetsTheRunEnd) {
  const std::string docx = std::string("PK\x03\x04", 4) + "[Content_Types].xml";
  const std::string path = write("outputs/report.docx", docx);
  ledger_->add({"document", "report.docx", path, "primary"});
  loop_.required_deliveries = {"outputs/report.docx"};
  const auto result = turn_ending_with_answer();
  ASSERT_TRUE(std::holds_alternative<agent_loop::LoopCompleted>(result)) << failure_of(result).message;
  EXPECT_EQ(sink_->of_type("artifact_delivered").size(), 1U);
  // A requested presentation kind without a verified presentation is a missing skill runtime.
  loop_.required_deliveries.clear();
  loop_.requested_kinds = {agent_loop::DeliveryKind::pptx};
  EXPECT_EQ(failure_of(turn_ending_with_answer()).code, "PPTX_DEPENDENCIES_UNAVAILABLE");
  loop_.requested_kinds = {agent_loop::DeliveryKind::docx};
  EXPECT_TRUE(std::holds_alternative<agent_loop::LoopCompleted>(turn_ending_with_answer()));
}

TEST_F(DeliveryTurnEnd, WithoutAnArtifactStoreRequiredDeliveriesAreNotAvailable) {
  state_->snapshot_root.clear();
  loop_.required_deliveries = {"docx"};
  EXPECT_EQ(failure_of(turn_ending_with_answer()).code, "NOT_AVAILABLE_IN_BUILD");
  loop_.required_deliveries.clear();
  EXPECT_TRUE(std::holds_alternative<agent_loop::LoopCompleted>(turn_ending_with_answer()));
}

}  // namespace
}  // namespace hadrel::app::agent_delivery::delivery_test
