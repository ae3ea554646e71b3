#include <hadrel_lib/agent/loop/model_error_policy.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <hadrel_lib/agent/loop/sample_state.hpp>
#include <hadrel_lib/agent/loop/step_operations.hpp>

#include "../../agent_run/agent_run_fakes.hpp"
#include "../../observation_recorder.hpp"

namespace hadrel::app::agent_loop {
namespace model_error_policy_test {

using agent_run::agent_run_fakes::run_sync;
using Action = ModelErrorAction;

TEST(ModelErrorPolicy, DecidesByKindThenCancellationThenTheRunsAllowances) {
  struct Case {
    const char* name;
    ModelErrorFacts facts;
    const char* kind;
    Action expected;
  };
  ModelErrorFacts plain;
  ModelErrorFacts worked;
  worked.tool_calls = 1;
  ModelErrorFacts recovered = worked;
  recovered.idle_recovery_used = true;
  ModelErrorFacts cancelled;
  cancelled.cancelled = true;
  ModelErrorFacts two_overflows;
  two_overflows.overflow_retries = 2;
  ModelErrorFacts fallback;
  fallback.fallback_used = true;
  ModelErrorFacts other_edition;
  other_edition.intl_edition = false;
  other_edition.tool_calls = 1;
  ModelErrorFacts spent = other_edition;
  spent.retry_attempts = 8;
  const Case cases[] = {
      {"overflow retries", plain, "context_overflow", Action::overflow_retry},
      {"third overflow is terminal", two_overflows, "context_overflow", Action::terminal},
      {"quota without fallback", plain, "quota_exceeded", Action::quota_exceeded},
      {"quota after a fallback", fallback, "quota_exceeded", Action::terminal},
      {"idle before any tool call", plain, "idle_timeout", Action::terminal},
      {"idle after a tool call", worked, "idle_timeout", Action::idle_recovery},
      {"second idle", recovered, "idle_timeout", Action::terminal},
      {"any other kind", worked, "auth", Action::terminal},
      {"cancelled whatever the kind", cancelled, "context_overflow", Action::cancelled},
      {"other edition: idle is terminal", other_edition, "idle_timeout", Action::terminal},
      {"other edition: spent retries", spent, "context_overflow", Action::overflow_retry},
      {"other edition: spent transient", spent, "network", Action::terminal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_model_error_action(c.facts, c.kind), c.expected) << c.name;
  }
}

class ModelErrors : public agent_run::agent_run_fakes::RunStore {
 protected:
  void SetUp() override {
    RunStore::SetUp();
    loop_.task = &state_;
    request_.messages = &messages_;
    request_.tools = &tools_;
    request_.selection.provider_id = "p";
    request_.selection.model_id = "m";
  }
  SampleOutcome fail_with(std::string kind) {
    llm::LlmCallError error;
    error.kind = std::move(kind);
    error.message = "upstream said no";
    error.detail = "detail text";
    error.retryable = true;
    return run_sync(model_error_outcome(loop_, error, request_));
  }

  LoopState loop_;
  std::vector<llm::LlmMessage> messages_{llm::LlmMessage{"system", "prompt", {}, {}, {}, {}, {}, {}}};
  std::vector<llm::LlmToolDef> tools_;
  SampledRequest request_;
};

TEST_F(ModelErrors, TwoOverflowRetriesThenTheCodedFailure) {
  observation_recorder::GenerationRecorder generations;
  for (std::uint32_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(std::holds_alternative<SampleAgain>(fail_with("context_overflow")));
  }
  EXPECT_EQ(loop_.sample.overflow_retries, 2u);
  EXPECT_TRUE(loop_.sample.force_compaction);
  EXPECT_TRUE(loop_.context_compacted);
  EXPECT_DOUBLE_EQ(loop_.model_call.input_estimate_factor, 1.6 * 1.6);
  EXPECT_EQ(loop_.notes().back(), kOverflowRetryNote);
  auto third = fail_with("context_overflow");
  ASSERT_TRUE(std::holds_alternative<SampleEnded>(third));
  const LoopFailure& failure = std::get<SampleEnded>(third).failure;
  EXPECT_EQ(failure.kind, LoopFailure::Kind::coded);
  EXPECT_EQ(failure.code, llm::llm_error_code_for_kind("context_overflow"));
  EXPECT_EQ(failure.message, "模型调用失败: upstream said no");
  EXPECT_EQ(failure.error_kind, "context_overflow");
  EXPECT_EQ(failure.detail, "detail text");
  EXPECT_TRUE(failure.retryable);
  EXPECT_TRUE(loop_.sample.budget_snapshot->get());
  const auto seen = generations.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].error, "context_overflow: upstream said no");
  EXPECT_EQ(seen[1].metadata["overflowRetry"], 1);
  EXPECT_EQ(seen[2].metadata["phase"], "llm_terminal_failure");
  EXPECT_EQ(seen[2].metadata["terminal"], true);
}

TEST_F(ModelErrors, OneIdleRecoveryAfterAToolCall) {
  EXPECT_TRUE(std::holds_alternative<SampleEnded>(fail_with("idle_timeout")));
  state_.counters.total_tool_calls = 1;
  ASSERT_TRUE(std::holds_alternative<SampleAgain>(fail_with("idle_timeout")));
  EXPECT_EQ(loop_.notes().back(), kIdleTimeoutNote);
  auto second = fail_with("idle_timeout");
  ASSERT_TRUE(std::holds_alternative<SampleEnded>(second));
  EXPECT_EQ(std::get<SampleEnded>(second).failure.message, "模型调用失败: upstream said no");
}

TEST_F(ModelErrors, ACancelledRunOrACancelledProviderSessionEndsWithoutTheCode) {
  // A cancelled overlay of another model does not speak for this call.
  loop_.model_call.overlay = agent_run::HostVisionOverlay{"vision", util::CancellationToken{}, "已取消视觉会话"};
  loop_.model_call.overlay->cancel.cancel();
  auto other = fail_with("aborted");
  ASSERT_TRUE(std::holds_alternative<SampleEnded>(other));
  EXPECT_EQ(std::get<SampleEnded>(other).failure.kind, LoopFailure::Kind::coded);
  loop_.model_call.overlay->model_id = "m";
  auto overlay = fail_with("aborted");
  ASSERT_TRUE(std::holds_alternative<SampleEnded>(overlay));
  EXPECT_EQ(std::get<SampleEnded>(overlay).failure, LoopFailure::plain("已取消视觉会话"));
  loop_.model_call.overlay.reset();
  state_.cancel.cancel();
  auto cancelled = fail_with("network");
  ASSERT_TRUE(std::holds_alternative<SampleEnded>(cancelled));
  EXPECT_EQ(std::get<SampleEnded>(cancelled).failure.kind, LoopFailure::Kind::cancelled);
}

TEST(OverflowRetry, RaisesTheEstimateFactorWithinItsBounds) {
  struct Case {
    double start;
    std::vector<double> after;
  };
  const Case cases[] = {{1.0, {1.6, 2.56, 3.0}}, {0.2, {0.5}}};
  for (const auto& c : cases) {
    LoopState loop;
    loop.model_call.input_estimate_factor = c.start;
    for (std::size_t i = 0; i < c.after.size(); ++i) {
      prepare_overflow_retry(loop);
      EXPECT_DOUBLE_EQ(loop.model_call.input_estimate_factor, c.after[i]) << c.start << " step " << i;
      EXPECT_EQ(loop.sample.overflow_retries, i + 1);
      EXPECT_EQ(loop.notes().back(), kOverflowRetryNote);
    }
  }
}

TEST_F(ModelErrors, TextToolCallsAreCorrectedTwiceThenFail) {
  observation_recorder::ObservationRecorder observations;
  const auto reply = [] {
    StepCompletion completion;
    completion.text = completion.raw_text = "<tool_call>{\"name\":\"read_file\"}</tool_call>";
    return completion;
  };
  for (std::uint32_t i = 1; i <= 2; ++i) {
    StepCompletion completion = reply();
    auto checked = run_sync(check_completion(loop_, completion, request_));
    ASSERT_TRUE(checked && std::holds_alternative<SampleAgain>(*checked));
    EXPECT_NE(loop_.notes().back().find(fmt::format("（纠偏 {}/2）。", i)), std::string::npos) << loop_.notes().back();
  }
  StepCompletion third = reply();
  auto failed = run_sync(check_completion(loop_, third, request_));
  ASSERT_TRUE(failed && std::holds_alternative<SampleEnded>(*failed));
  EXPECT_EQ(std::get<SampleEnded>(*failed).failure, LoopFailure::plain(std::string(kTextToolCallsFailure)));
  EXPECT_EQ(observations.seen().size(), 2u);
  EXPECT_EQ(loop_.sample.model_calls, 3u);
}

TEST_F(ModelErrors, ACompletionIsAccountedCutAndRecorded) {
  StepCompletion completion;
  std::string looped = "好的。";
  for (int i = 0; i < 8; ++i) looped += "我正在读取这个文件内容。";
  completion.text = completion.raw_text = looped;
  completion.usage.input_tokens = 40;
  completion.usage.output_tokens = 7;
  auto checked = run_sync(check_completion(loop_, completion, request_));
  EXPECT_FALSE(checked);
  EXPECT_EQ(completion.text, "好的。我正在读取这个文件内容。");
  EXPECT_EQ(loop_.notes().back().rfind("[输出异常] 你上一轮的回复退化成了重复同一句话（「我正在读取这个文件内容。…」连续 8 次）", 0), 0u);
  EXPECT_EQ(loop_.current_model_id, "m");
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_usage_calls WHERE run_id = 'r1' AND source = 'work' AND purpose = 'answer' "
                  "AND prompt_tokens = 40"),
            1);
  EXPECT_EQ(sink_->of<agent_runtime::ContextUsageEvent>().size(), 1u);
}

TEST_F(ModelErrors, AStepWithToolCallsStoresItsMessageWithTheUsageRowAndThePersistTakesIt) {
  StepCompletion completion;
  completion.text = completion.raw_text = "Reading it.";
  completion.tool_calls = {llm::LlmToolCall{"call_1", "read_file", R"({"path":"a.txt"})", std::nullopt}};
  completion.usage.input_tokens = 12;
  EXPECT_FALSE(run_sync(check_completion(loop_, completion, request_)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_usage_calls WHERE run_id = 'r1' AND prompt_tokens = 12"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE role = 'assistant' AND content = 'Reading it.' AND "
                  "tool_calls LIKE '%call_1%'"),
            1);
  // The event waits for the step, as it did when the step stored the message itself.
  EXPECT_TRUE(sink_->of<agent_runtime::MessageFinalEvent>().empty());
  ASSERT_TRUE(loop_.stored_step_message && *loop_.stored_step_message);
  const std::string id = **loop_.stored_step_message;

  ASSERT_TRUE(run_sync(persist_turn_assistant_message(loop_, completion)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE role = 'assistant'"), 1);
  EXPECT_FALSE(loop_.stored_step_message);
  EXPECT_EQ(loop_.last_assistant_message_id, id);
  EXPECT_EQ(loop_.step_counter, 1u);
  const auto finals = sink_->of<agent_runtime::MessageFinalEvent>();
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].message_id, id);
  EXPECT_EQ(finals[0].text, "Reading it.");
}

TEST_F(ModelErrors, ARefusedMessageOfAToolStepKeepsTheUsageRowAndFailsThePersist) {
  exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'store refused'); END");
  StepCompletion completion;
  completion.text = completion.raw_text = "Writing it.";
  completion.tool_calls = {llm::LlmToolCall{"call_1", "write_file", R"({"path":"a.txt"})", std::nullopt}};
  EXPECT_FALSE(run_sync(check_completion(loop_, completion, request_)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_usage_calls WHERE run_id = 'r1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);

  auto persisted = run_sync(persist_turn_assistant_message(loop_, completion));
  ASSERT_FALSE(persisted);
  EXPECT_TRUE(persisted.error().message.starts_with(std::string(kPersistAssistantFailed) + "：")) << persisted.error().message;
  EXPECT_NE(persisted.error().message.find("store refused"), std::string::npos);
  EXPECT_FALSE(loop_.stored_step_message);
  EXPECT_TRUE(sink_->of<agent_runtime::MessageFinalEvent>().empty());
}

TEST_F(ModelErrors, AStepWithoutToolCallsLeavesItsMessageToTheTurn) {
  StepCompletion completion;
  completion.text = completion.raw_text = "Done.";
  loop_.stored_step_message = std::string("left over");
  EXPECT_FALSE(run_sync(check_completion(loop_, completion, request_)));
  EXPECT_FALSE(loop_.stored_step_message);
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_usage_calls WHERE run_id = 'r1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
}

}  // namespace model_error_policy_test
}  // namespace hadrel::app::agent_loop
