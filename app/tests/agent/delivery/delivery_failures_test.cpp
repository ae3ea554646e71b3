#include <gtest/gtest.h>

#include <hadrel_lib/agent/delivery/delivery_failures.hpp>
#include <hadrel_lib/agent/loop/turn_driver.hpp>

namespace hadrel::app::agent_delivery {
namespace delivery_failures_test {

struct FailureCase {
  DeliveryFailure failure;
  std::string code;
  std::string category;
  std::string message;
  std::optional<std::string> detail;
};

TEST(DeliveryFailures, EachFindingBecomesItsCodedRunError) {
  const std::vector<FailureCase> cases = {
      {DeliveryIncomplete{"pptx", "The requested file is empty"}, "PPTX_DELIVERY_INCOMPLETE", "pptx_delivery",
       std::string(kPptxIncompleteMessage), "The requested file is empty"},
      {DeliveryIncomplete{"xlsx", "d"}, "FILE_DELIVERY_INCOMPLETE", "file_delivery",
       "This task did not deliver the requested .xlsx file.", "d"},
      // Only the exact word "pptx" takes the PowerPoint row.
      {DeliveryIncomplete{"pptxx", "d"}, "FILE_DELIVERY_INCOMPLETE", "file_delivery",
       "This task did not deliver the requested .pptxx file.", "d"},
      {DeliveryStorageFailure{"permission denied", false, "/w/a.docx", "/d/artifacts"}, "ARTIFACT_STORAGE_FAILED",
       "artifact_storage", std::string(kArtifactStorageMessage),
       "固化交付快照失败：source=/w/a.docx; snapshotRoot=/d/artifacts; permission denied"},
      {DeliveryStorageFailure{"No space left on device", true, "/w/a.docx", "/d/artifacts"}, "STORAGE_FULL",
       "storage_full", std::string(kStorageFullMessage),
       "固化交付快照失败：source=/w/a.docx; snapshotRoot=/d/artifacts; No space left on device"},
  };
  for (const auto& c : cases) {
    const agent_loop::LoopFailure failure = delivery_failure_to_run_error(c.failure);
    EXPECT_EQ(failure.kind, agent_loop::LoopFailure::Kind::coded) << c.code;
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.category, c.category) << c.code;
    EXPECT_EQ(failure.message, c.message) << c.code;
    EXPECT_EQ(failure.detail, c.detail) << c.code;
    EXPECT_FALSE(failure.retryable);
  }
  // A message stays a plain failure with its text.
  EXPECT_EQ(delivery_failure_to_run_error(DeliveryMessage{"交付候选在验证期间发生变化"}),
            agent_loop::LoopFailure::plain("交付候选在验证期间发生变化"));
}

TEST(DeliveryFailures, OfficeDependenciesNameTheKind) {
  const auto pptx = agent_loop::office_dependencies_error(agent_loop::DeliveryKind::pptx);
  EXPECT_EQ(pptx.code, "PPTX_DEPENDENCIES_UNAVAILABLE");
  EXPECT_EQ(pptx.category, "pptx_dependencies");
  EXPECT_EQ(pptx.message, "The pptx skill could not prepare its dependencies. Restore the skill runtime and retry.");
  const auto pdf = agent_loop::office_dependencies_error(agent_loop::DeliveryKind::pdf);
  EXPECT_EQ(pdf.code, "OFFICE_DEPENDENCIES_UNAVAILABLE");
  EXPECT_EQ(pdf.category, "office_dependencies");
  EXPECT_EQ(pdf.message, "The pdf skill could not prepare its dependencies. Restore the skill runtime and retry.");
  EXPECT_EQ(pdf.detail, std::nullopt);
}

TEST(DeliveryFailures, IncompleteVerdictsAndTheStopHookMessage) {
  for (std::uint8_t v = 0; v <= 10; ++v) {
    const bool incomplete = v == 2 || v == 3 || v == 4 || v == 5 || v == 6 || v == 9;
    const auto failure = run_incomplete_for_verdict(v);
    EXPECT_EQ(failure.has_value(), incomplete) << int(v);
    if (failure) {
      EXPECT_EQ(failure->code, "RUN_INCOMPLETE");
      EXPECT_EQ(failure->message, "任务尚未结束，可继续未完成工作");
      EXPECT_EQ(failure->category, std::nullopt);
      EXPECT_EQ(stop_hook_last_message(v, true, "done", "final"), std::nullopt);
    }
  }
  EXPECT_EQ(stop_hook_last_message(0, true, "done", "final"), "done");
  EXPECT_EQ(stop_hook_last_message(0, true, "", "final"), "final");
  EXPECT_EQ(stop_hook_last_message(7, false, "done", "final"), "final");
  EXPECT_EQ(stop_hook_last_message(0, false, "", ""), std::nullopt);
}

TEST(DeliveryFailures, GoalIncompleteNeedsAllFiveFlags) {
  const GoalLoopInputs open{true, false, true, false};
  EXPECT_TRUE(goal_incomplete_error(open, true));
  EXPECT_FALSE(goal_incomplete_error(open, false));
  EXPECT_FALSE(goal_incomplete_error({false, false, true, false}, true));
  EXPECT_FALSE(goal_incomplete_error({true, true, true, false}, true));
  EXPECT_FALSE(goal_incomplete_error({true, false, false, false}, true));
  EXPECT_FALSE(goal_incomplete_error({true, false, true, true}, true));
  EXPECT_EQ(storage_full_error("x").detail, "x");
}

}  // namespace delivery_failures_test
}  // namespace hadrel::app::agent_delivery
