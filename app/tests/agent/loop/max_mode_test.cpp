#include <hadrel_lib/agent/loop/max_mode.hpp>

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include <hadrel_agent_core/model/model_client.hpp>
#include <hadrel_lib/agent/loop/model_error_policy.hpp>
#include <hadrel_lib/agent/run/llm_stream.hpp>
#include <hadrel_util/char_count.hpp>

#include "../../agent_run/agent_run_fakes.hpp"
#include "../../observation_recorder.hpp"

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_loop {
namespace max_mode_test {

using agent_run::agent_run_fakes::run_sync;

TEST(MaxModePlan, CountsConcurrencyAndJudgeFromTheSettings) {
  struct Case {
    std::uint32_t candidates;
    std::uint32_t parallelism;
    const char* judge;
    std::uint32_t answers;
    std::uint32_t concurrency;
    bool llm_judge;
  };
  const Case cases[] = {
      {0, 0, "heuristic", 2, 1, false}, {1, 0, "llm", 2, 1, true},   {2, 1, "LLM", 2, 1, true},
      {3, 2, "Llm", 3, 2, true},         {5, 9, "", 3, 3, false},     {4, 3, "llm ", 3, 3, false},
      {9, 2, "llmx", 3, 2, false},
  };
  for (const auto& c : cases) {
    const MaxModePlan plan = max_mode_plan(MaxModeSettings{true, c.candidates, c.parallelism, c.judge});
    EXPECT_EQ(plan.answers, c.answers) << c.candidates;
    EXPECT_EQ(plan.concurrency, c.concurrency) << c.parallelism;
    EXPECT_EQ(plan.llm_judge, c.llm_judge) << c.judge;
  }
}

TEST(MaxModeScore, ShortAnswersStructureAndSelfReference) {
  // 200 characters with two "## " headings, 9 line feeds and four "- " items.
  std::string structured = "## A\n## B\n- x\n- y\n- z\n- w\n\n\n\n";
  structured += std::string(200 - util::char_count(structured), 'q');
  ASSERT_EQ(util::char_count(structured), 200u);
  struct Case {
    std::string text;
    std::int64_t score;
  };
  const Case cases[] = {
      {std::string(30, 'a'), -50},
      {"  " + std::string(30, 'a') + "\n", -50},  // trimmed first
      {std::string(39, 'a'), -41},
      {std::string(40, 'a'), 40},
      {structured, 318},
      {"Max Mode " + std::string(51, 'a'), 60 - 100},
      {"Max Mode candidate #1 " + std::string(38, 'a'), 60 - 100},
      {"max mode " + std::string(51, 'a'), 60},
      {std::string(20, 'a') + "中文字符串中文字符串中文字符串中文字符串", 40},
  };
  for (const auto& c : cases) EXPECT_EQ(score_answer_text(c.text), c.score) << c.text;
}

TEST(MaxModeJudge, ReplyDigitsNameACandidateWithinTheCount) {
  struct Case {
    const char* reply;
    std::size_t count;
    std::optional<std::size_t> pick;
  };
  const Case cases[] = {
      {"候选 2", 3, 1},  {"3", 3, 2},     {"12", 3, std::nullopt}, {"0", 3, std::nullopt},
      {"7", 3, std::nullopt}, {"none", 3, std::nullopt}, {"", 2, std::nullopt},
      {"1 of 2", 2, std::nullopt},  // digits are read together: 12
      {"99999999999999999999999", 3, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_choice(c.reply, c.count), c.pick) << c.reply;
  EXPECT_EQ(keep_ascii_digits("a1b２c3"), "13");
}

TEST(MaxModeJudge, TextNumbersCandidatesAndCutsThemAt1200Characters) {
  const std::string long_text(1300, 'x');
  const std::string text = max_mode_judge_text({"first", long_text});
  EXPECT_EQ(text, std::string(kMaxModeJudgeInstruction) + "\n\n--- 候选 1 ---\nfirst\n\n--- 候选 2 ---\n" +
                      std::string(1200, 'x') + "\n");
  std::string han;
  for (int i = 0; i < 1300; ++i) han += "字";
  std::string kept;
  for (int i = 0; i < 1200; ++i) kept += "字";
  EXPECT_EQ(max_mode_judge_text({han}), std::string(kMaxModeJudgeInstruction) + "\n\n--- 候选 1 ---\n" + kept + "\n");
}

TEST(MaxModeChoice, TiesGoToTheLaterCandidate) {
  const std::string main(100, 'm');
  const std::string same(100, 'v');
  const std::string shorter(90, 's');
  EXPECT_EQ(pick_best_answer({same}, {score_answer_text(main), main}).text, same);
  EXPECT_EQ(pick_best_answer({shorter}, {score_answer_text(main), main}).text, main);
  EXPECT_EQ(pick_best_answer({}, {score_answer_text(main), main}).text, main);
  EXPECT_EQ(answer_variant_prompt(2, 3),
            "【独立作答变体 #2/3】请直接给出完整、结构化、可交付的最终答复（不要提及变体编号）。");
  EXPECT_EQ(max_mode_note(3, 2, "LLM"), "[Max Mode] 已从 3 路独立候选中择优（并行=2，裁判=LLM）。");
}

TEST(MaxModeEligibility, AFinalAnswerOfAtLeast80CharactersOnce) {
  StepCompletion completion;
  completion.text = std::string(79, 'a');
  EXPECT_FALSE(max_mode_eligible(false, completion));
  completion.text = std::string(78, 'a') + "字字";  // 80 characters, more bytes
  EXPECT_TRUE(max_mode_eligible(false, completion));
  EXPECT_FALSE(max_mode_eligible(true, completion));
  completion.tool_calls.push_back(llm::LlmToolCall{"c1", "think", "{}", std::nullopt});
  EXPECT_FALSE(max_mode_eligible(false, completion));
}

// Answers variant and judge requests from scripts, recording what it was asked.
class ScriptedAnswers final : public agent_core::LlmModelClient {
 public:
  std::mutex mutex;
  std::vector<std::optional<std::string>> variants;  // by k; none: the call fails
  std::optional<std::string> judge_reply;             // none: the call fails
  std::vector<std::string> prompts;                    // the last message of each request
  std::vector<std::size_t> message_counts;
  std::vector<llm::LlmCallPurpose> purposes;
  std::vector<bool> had_tools;

  boost::asio::awaitable<agent_core::ModelCallResult> complete(agent_core::ModelCompletionRequest request,
                                                               llm::LlmEventSink on_item) override {
    const std::string prompt = request.messages.back().content.value_or("");
    std::optional<std::string> reply;
    {
      std::lock_guard lock(mutex);
      prompts.push_back(prompt);
      message_counts.push_back(request.messages.size());
      purposes.push_back(request.purpose);
      had_tools.push_back(!request.tools.empty());
      if (prompt.starts_with(kMaxModeJudgeInstruction)) {
        reply = judge_reply;
      } else {
        const std::size_t at = prompt.find('#');
        const std::size_t k = at == std::string::npos ? 0 : static_cast<std::size_t>(prompt[at + 1] - '0');
        if (k >= 1 && k <= variants.size()) reply = variants[k - 1];
      }
    }
    if (!reply) {
      llm::LlmCallError error;
      error.kind = "network";
      error.message = "variant failed";
      co_return std::unexpected(error);
    }
    on_item(llm::TextDelta{"  " + *reply + "\n"});
    co_return llm::LlmCompletion{{}, *reply, {}, "stop", {}};
  }
};

class MaxModeRuns : public agent_run::agent_run_fakes::RunStore {
 protected:
  void SetUp() override {
    RunStore::SetUp();
    loop_.task = &state_;
    client_ = std::make_shared<ScriptedAnswers>();
    loop_.model_call.services.client = client_;
    messages_ = {llm::llm_message_new("system", "prompt"), llm::llm_message_new("user", "question")};
    request_.messages = &messages_;
    request_.selection.provider_id = "p";
    request_.selection.model_id = "m";
    completion_.text = main_;
  }
  void settings(const std::string& json) {
    exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('system', '" + json + "')");
  }
  void run() { run_sync(run_max_mode(loop_, completion_, request_)); }
  std::vector<std::string> resets() {
    std::vector<std::string> out;
    for (const auto& e : sink_->of<agent_runtime::MessageResetEvent>()) out.push_back(e.reason);
    return out;
  }

  const std::string main_ = std::string(100, 'm');
  const std::string better_ = "## Answer\n- one\n- two\n" + std::string(100, 'b');
  const std::string worse_ = std::string(85, 'w');
  LoopState loop_;
  std::shared_ptr<ScriptedAnswers> client_;
  std::vector<llm::LlmMessage> messages_;
  SampledRequest request_;
  StepCompletion completion_;
};

TEST_F(MaxModeRuns, OffOrUnreadableSettingsLeaveTheAnswerAndDoNotCountAsAStart) {
  for (const std::string& doc : {std::string("{}"), std::string(R"({"maxModeEnabled":false})"),
                                std::string(R"({"maxModeEnabled":"yes"})"), std::string("not json")}) {
    settings(doc);
    run();
    EXPECT_EQ(completion_.text, main_) << doc;
    EXPECT_FALSE(loop_.sample.max_mode_used) << doc;
  }
  EXPECT_TRUE(client_->prompts.empty());
  EXPECT_TRUE(resets().empty());
  EXPECT_TRUE(loop_.notes().empty());
}

TEST_F(MaxModeRuns, AWinningVariantReplacesTheAnswerOnceARun) {
  observation_recorder::ObservationRecorder observations;
  observation_recorder::GenerationRecorder generations;
  settings(R"({"maxModeEnabled":true,"maxModeCandidates":1,"maxModeParallelism":0,"maxModeJudge":"heuristic"})");
  client_->variants = {better_};
  run();
  EXPECT_EQ(completion_.text, better_);
  EXPECT_EQ(completion_.raw_text, better_);
  EXPECT_TRUE(loop_.sample.max_mode_used);
  EXPECT_EQ(resets(), std::vector<std::string>{"max_mode"});
  EXPECT_EQ(loop_.notes(), std::vector<std::string>{"[Max Mode] 已从 2 路独立候选中择优（并行=1，裁判=heuristic）。"});
  ASSERT_EQ(client_->prompts.size(), 1u);
  EXPECT_EQ(client_->prompts[0], answer_variant_prompt(1, 2));
  EXPECT_EQ(client_->message_counts[0], 3u);  // the request's messages and the variant prompt
  EXPECT_FALSE(client_->had_tools[0]);
  const auto seen = generations.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "max_mode_candidate");
  EXPECT_EQ(seen[0].label, "max_mode candidate 1/2");
  EXPECT_EQ(seen[0].metadata["candidate"], 1);
  EXPECT_EQ(seen[0].metadata["of"], 2);
  EXPECT_EQ(seen[0].output, better_);  // trimmed
  bool observed = false;
  for (const auto& o : observations.seen()) observed = observed || o.kind == "max_mode";
  EXPECT_TRUE(observed);

  // A later final answer of the same run is left alone.
  completion_.text = main_;
  run();
  EXPECT_EQ(completion_.text, main_);
  EXPECT_EQ(client_->prompts.size(), 1u);
}

TEST_F(MaxModeRuns, TheMainAnswerKeptMeansNoResetAndNoNote) {
  settings(R"({"maxModeEnabled":true,"maxModeCandidates":3,"maxModeParallelism":1})");
  client_->variants = {worse_, std::nullopt};
  observation_recorder::GenerationRecorder generations;
  run();
  EXPECT_EQ(completion_.text, main_);
  EXPECT_TRUE(loop_.sample.max_mode_used);
  EXPECT_TRUE(resets().empty());
  EXPECT_TRUE(loop_.notes().empty());
  EXPECT_EQ(client_->prompts.size(), 2u);
  const auto seen = generations.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].status, "error");
  EXPECT_EQ(seen[1].error, "variant failed");
}

TEST_F(MaxModeRuns, ConcurrentVariantsAreBothAskedAndTakenInOrder) {
  settings(R"({"maxModeEnabled":true,"maxModeCandidates":4,"maxModeParallelism":9})");
  // Equal scores: the later variant wins.
  const std::string second = std::string(100, 'z');
  client_->variants = {std::string(100, 'y'), second};
  run();
  EXPECT_EQ(completion_.text, second);
  std::vector<std::string> prompts = client_->prompts;
  std::sort(prompts.begin(), prompts.end());
  EXPECT_EQ(prompts, (std::vector<std::string>{answer_variant_prompt(1, 3), answer_variant_prompt(2, 3)}));
  EXPECT_EQ(loop_.notes().back(), "[Max Mode] 已从 3 路独立候选中择优（并行=3，裁判=heuristic）。");
}

TEST_F(MaxModeRuns, TheModelJudgeChoosesAndAnUnusableReplyFallsBackToTheScore) {
  struct Case {
    std::optional<std::string> reply;
    std::string expected;
  };
  const std::string second = std::string(81, 's');
  const Case cases[] = {
      {"3", second},            // the second variant, though it scores lowest
      {"候选 1", main_},        // the main answer: nothing changes
      {"no idea", better_},     // the score
      {"7", better_},           // out of range: the score
      {std::nullopt, better_},  // the judge failed: the score
  };
  for (const auto& c : cases) {
    LoopState fresh;
    fresh.task = &state_;
    state_.system_notes.clear();
    fresh.model_call.services.client = client_;
    settings(R"({"maxModeEnabled":true,"maxModeCandidates":3,"maxModeJudge":"LLM"})");
    client_->variants = {better_, second};
    client_->judge_reply = c.reply;
    client_->prompts.clear();
    client_->purposes.clear();
    observation_recorder::GenerationRecorder generations;
    StepCompletion completion;
    completion.text = main_;
    run_sync(run_max_mode(fresh, completion, request_));
    EXPECT_EQ(completion.text, c.expected) << c.reply.value_or("<failed>");
    ASSERT_EQ(client_->prompts.size(), 3u);
    EXPECT_EQ(client_->prompts[2], max_mode_judge_text({main_, better_, second}));
    EXPECT_NE(client_->purposes[2], client_->purposes[0]);
    const auto seen = generations.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].name, "max_mode_judge");
    EXPECT_EQ(seen[2].metadata["candidates"], 3);
    EXPECT_TRUE(seen[2].prompt_hash.has_value());
    const bool note = !fresh.notes().empty();
    EXPECT_EQ(note, c.expected != main_);
  }
}

TEST_F(MaxModeRuns, ACancelledRunStartsNoFurtherSequentialVariant) {
  settings(R"({"maxModeEnabled":true,"maxModeCandidates":3,"maxModeParallelism":1})");
  client_->variants = {better_, better_};
  state_.cancel.cancel();
  run();
  EXPECT_TRUE(client_->prompts.empty());
  EXPECT_EQ(completion_.text, main_);
  EXPECT_TRUE(loop_.sample.max_mode_used);
}

TEST_F(MaxModeRuns, ShortAnswersAndToolCallsNeverStartIt) {
  settings(R"({"maxModeEnabled":true})");
  client_->variants = {better_};
  completion_.text = std::string(79, 'a');
  run();
  completion_.text = main_;
  completion_.tool_calls.push_back(llm::LlmToolCall{"c1", "list_dir", "{}", std::nullopt});
  run();
  EXPECT_TRUE(client_->prompts.empty());
  EXPECT_FALSE(loop_.sample.max_mode_used);
}

}  // namespace max_mode_test
}  // namespace hadrel::app::agent_loop

#pragma GCC diagnostic pop
