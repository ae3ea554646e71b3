#include <gtest/gtest.h>

#include <functional>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_core/context/runtime_observation.hpp>
#include <hadrel_agent_core/policy/stop_evaluation.hpp>

namespace hadrel::agent_core {
namespace stop_evaluation_test {

TEST(StopVerdicts, WordsAndIndices) {
  const char* words[] = {"model_stop",          "optional_finish",       "continue_empty",
                         "continue_reasoning_only", "continue_post_compact", "continue_truncated",
                         "continue_pending_work", "continue_unconfirmed",  "continue_short_qa",
                         "continue_unfinished",   "continue_attachment"};
  for (std::uint8_t i = 0; i < 11; ++i) {
    EXPECT_EQ(stop_verdict_word(static_cast<StopVerdict>(i)), words[i]);
    EXPECT_EQ(parse_stop_verdict(words[i]), static_cast<StopVerdict>(i));
  }
  EXPECT_FALSE(parse_stop_verdict("execute_tools"));
  EXPECT_FALSE(parse_stop_verdict("Model_stop"));
}

TEST(BumpStopCounter, CounterPerVerdictIndex) {
  StopNudgeCounters counters;
  for (std::uint8_t index : {0, 1, 9, 10}) bump_stop_counter(counters, index);
  EXPECT_EQ(counters, StopNudgeCounters{});
  for (std::uint8_t index = 2; index <= 8; ++index) bump_stop_counter(counters, index);
  bump_stop_counter(counters, 11);
  bump_stop_counter(counters, 200);
  EXPECT_EQ(counters, (StopNudgeCounters{0, 1, 1, 1, 1, 1, 1, 3}));
  counters.empty = 255;
  bump_stop_counter(counters, 2);
  EXPECT_EQ(counters.empty, 255);
}

TEST(EndsWithQuestion, ClosingMarksButNotSpacesOrStops) {
  const std::pair<std::string, bool> cases[] = {
      {"要继续吗？", true},    {"Continue?**", true}, {"「好吗?」", true},   {"ok?  ", true},
      {"(really?).", false},  {"what? **", false},   {"", false},          {"   ", false},
      {"done.", false},       {"`x?`_", true},       {"“why?”", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ends_with_question(text), expected) << text;
}

StopEvaluationInput busy_input() {
  StopEvaluationInput input;
  input.business_tool_calls = 4;
  return input;
}

TEST(NeedsUnconfirmedNudge, ConditionsAndQuota) {
  StopEvaluationInput input = busy_input();
  EXPECT_TRUE(needs_unconfirmed_nudge(input, "all done"));
  EXPECT_FALSE(needs_unconfirmed_nudge(input, "shall I continue?"));

  struct Case {
    std::function<void(StopEvaluationInput&)> change;
    std::string blocked_by;
  };
  const Case cases[] = {
      {[](auto& i) { i.model_decides_completion = true; i.finish_just_settled = true; }, "model_decision"},
      {[](auto& i) { i.finish_just_settled = true; }, "finish"},
      {[](auto& i) { i.business_tool_calls = 0; }, "no_business"},
      {[](auto& i) { i.delivered_files = 1; }, "has_delivered_files"},
      {[](auto& i) { i.last_tool_failed = true; }, "last_tool_failed"},
      {[](auto& i) { i.counters.unconfirmed = 3; i.counters.business_call_watermark = 0; }, "quota"},
  };
  for (const auto& c : cases) {
    StopEvaluationInput changed = busy_input();
    c.change(changed);
    EXPECT_FALSE(needs_unconfirmed_nudge(changed, "all done")) << c.blocked_by;
    EXPECT_EQ(confirmation_blocked_by(changed, "all done"), c.blocked_by);
  }
  EXPECT_EQ(confirmation_blocked_by(input, "ok?"), "question");
  EXPECT_EQ(confirmation_blocked_by(input, "ok"), "none");
}

TEST(NeedsUnconfirmedNudge, TwoNudgesWaitForANewBusinessCall) {
  StopEvaluationInput input = busy_input();
  input.counters.unconfirmed = 2;
  input.counters.business_call_watermark = 4;
  EXPECT_FALSE(needs_unconfirmed_nudge(input, "done"));
  EXPECT_EQ(confirmation_blocked_by(input, "done"), "quota");
  input.business_tool_calls = 5;
  EXPECT_TRUE(needs_unconfirmed_nudge(input, "done"));
  input.counters.unconfirmed = 3;
  input.business_tool_calls = 9;
  EXPECT_FALSE(needs_unconfirmed_nudge(input, "done"));
  EXPECT_EQ(confirmation_blocked_by(input, "done"), "quota");
}

struct CapturingSink : RuntimeObservationSink {
  std::vector<RuntimeObservation> seen;
  void record(RuntimeObservation observation) override { seen.push_back(std::move(observation)); }
};

TEST(RecordTurnStop, ObservationPayloadInReportOrder) {
  auto sink = std::make_shared<CapturingSink>();
  install_runtime_observation_sink(sink);
  StopEvaluationInput input = busy_input();
  input.stop_reason = "length";
  input.reply_text = "答案 " + wrap_internal_context("dynamic", "hidden") + " 结束?";
  input.counters.unconfirmed = 1;
  input.counters.short_answer = 2;
  input.primary_artifacts = 1;
  record_turn_stop("run-1", "", input, 1, static_cast<std::uint8_t>(StopVerdict::ContinuePendingWork));
  record_turn_stop("run-1", "session-1", input, 0, 0);
  install_runtime_observation_sink(nullptr);

  ASSERT_EQ(sink->seen.size(), 2u);
  const auto& first = sink->seen[0];
  EXPECT_EQ(first.first_id, "run-1");
  EXPECT_EQ(first.kind, "turn_stop");
  EXPECT_EQ(first.code, "continue_pending_work");
  EXPECT_TRUE(first.flag);
  EXPECT_EQ(first.payload.dump(),
            R"({"stopReason":"length","visibleChars":7,"thinkingOnly":false,"endsWithQuestion":true,)"
            R"("businessToolCalls":4,"deliveredFiles":0,"primaryArtifacts":1,"lastToolFailed":false,)"
            R"("officeGuidance":false,"userTurnAsksQuestion":false,"unconfirmedUsed":1,"shortQaUsed":2,)"
            R"("pendingBackground":false,"pendingJobs":false,"stopCode":"continue_pending_work",)"
            R"("textCompletionPolicy":"confirm_draft","finishJustSettled":false,"confirmationBlockedBy":"question"})");
  EXPECT_EQ(sink->seen[1].code, "execute_tools");
  EXPECT_EQ(sink->seen[1].second_id, "session-1");
}

TEST(TurnStopPayload, InternalOnlyReplyHasNoVisibleCharacters) {
  StopEvaluationInput input;
  input.reply_text = wrap_internal_context("dynamic", "x");
  input.model_decides_completion = true;
  const auto payload = turn_stop_payload(input, 1, 0);
  EXPECT_EQ(payload["visibleChars"], 0);
  EXPECT_EQ(payload["endsWithQuestion"], false);
  EXPECT_EQ(payload["textCompletionPolicy"], "model_decision");
  EXPECT_EQ(payload["confirmationBlockedBy"], "model_decision");
  EXPECT_EQ(payload["stopCode"], "model_stop");
}

}  // namespace stop_evaluation_test
}  // namespace hadrel::agent_core
