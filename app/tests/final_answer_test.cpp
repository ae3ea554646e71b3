#include <hadrel_lib/agent/run/final_answer.hpp>
#include <hadrel_lib/agent/run/goal_message.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include <hadrel_util/ids.hpp>

namespace hadrel::app::agent_run {
namespace final_answer_test {

namespace fs = std::filesystem;

llm::LlmToolCall call(std::string name, std::string arguments = "{}") {
  return llm::LlmToolCall{"c", std::move(name), std::move(arguments), std::nullopt};
}

llm::LlmToolCall finish_with(const std::string& summary) {
  return call("finish", nlohmann::json{{"summary", summary}}.dump());
}

std::string chars(std::size_t n, const std::string& unit = "字") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

class FinalAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    work_ = fs::path(base ? base : fs::temp_directory_path().string()) /
            ("final-answer-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
    fs::create_directories(work_ / "outputs");
    std::ofstream(work_ / "outputs" / "report.docx") << "x";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(work_, ec);
  }
  fs::path work_;
};

TEST_F(FinalAnswer, ShortAnswersGiveWayToTheSummary) {
  const std::string summary = chars(50);
  EXPECT_EQ(reconcile_final_answer({finish_with(summary)}, "完成。", work_), summary);
  EXPECT_EQ(reconcile_final_answer({finish_with("  " + summary + "\n")}, "", work_), summary);
  EXPECT_EQ(reconcile_final_answer({finish_with(summary)}, chars(300), work_), std::nullopt);
  // The last finish call decides.
  EXPECT_EQ(reconcile_final_answer({finish_with(chars(20, "a")), call("read_file"), finish_with(chars(20, "b"))},
                                   "ok", work_),
            chars(20, "b"));
  EXPECT_EQ(reconcile_final_answer({call("read_file")}, "ok", work_), std::nullopt);
}

TEST_F(FinalAnswer, SummaryLengthAndShape) {
  EXPECT_EQ(reconcile_final_answer({finish_with(chars(11))}, "ok", work_), std::nullopt);
  EXPECT_EQ(reconcile_final_answer({finish_with(chars(12))}, "ok", work_), chars(12));
  EXPECT_EQ(reconcile_final_answer({call("finish", R"({"summary": 42})")}, "ok", work_), std::nullopt);
  EXPECT_EQ(reconcile_final_answer({call("finish", "not json at all")}, "ok", work_), std::nullopt);
  // Repaired arguments still count (a trailing comma).
  EXPECT_EQ(reconcile_final_answer({call("finish", R"({"summary": "a summary of the work",})")}, "ok", work_),
            "a summary of the work");
  // An answer that already holds the summary stays.
  EXPECT_EQ(reconcile_final_answer({finish_with(chars(20))}, "前言" + chars(20), work_), std::nullopt);
}

TEST_F(FinalAnswer, AnswersNamingAnExistingOutputStay) {
  const std::string summary = chars(30);
  const std::string padding = chars(100, "x");
  EXPECT_EQ(reconcile_final_answer({finish_with(summary)}, padding + " 见 outputs/report.docx。", work_), std::nullopt);
  const std::string absolute = (work_ / "outputs/report.docx").string();
  EXPECT_EQ(reconcile_final_answer({finish_with(summary)}, padding + " 见 `" + absolute + "`", work_), std::nullopt);
  EXPECT_EQ(reconcile_final_answer({finish_with(summary)}, padding + " 见 outputs/missing.docx。", work_), summary);
  // A file outside the work directory does not count.
  EXPECT_EQ(reconcile_final_answer({finish_with(summary)}, padding + " /etc/hostname", work_), summary);
  // Below 80 characters no file is looked for.
  EXPECT_EQ(reconcile_final_answer({finish_with(summary)}, "outputs/report.docx", work_), summary);
}

TEST(SubstantiveAction, RealToolsAndNonContentText) {
  EXPECT_TRUE(has_substantive_action({call("read_file")}, "text"));
  EXPECT_FALSE(has_substantive_action({call("think"), call("finish")}, "text"));
  EXPECT_FALSE(has_substantive_action({}, "text"));
  EXPECT_TRUE(has_substantive_action({}, "<tool_call>{\"name\":\"x\"}</tool_call>"));
  EXPECT_TRUE(has_substantive_action({}, "<hadrel_internal_context source=\"x\">hidden</hadrel_internal_context>"));

  std::string text = "I will read it";
  std::string reasoning = ". . .";
  scrub_turn_text(text, {call("read_file")}, reasoning);
  EXPECT_EQ(text, "");
  EXPECT_EQ(reasoning, "");
  text = "Done";
  reasoning = "why";
  scrub_turn_text(text, {call("think"), call("finish")}, reasoning);
  EXPECT_EQ(text, "Done");
  EXPECT_EQ(reasoning, "why");
}

repos::MessageRecord message(std::string id, std::string role, std::string content,
                             std::optional<std::string> source = std::nullopt) {
  repos::MessageRecord m;
  m.id = std::move(id);
  m.session_id = "s";
  m.role = std::move(role);
  m.content = std::move(content);
  m.source = std::move(source);
  return m;
}

TEST(GoalMessage, RequestedOrNewestGenuineUserMessage) {
  const std::vector<repos::MessageRecord> messages = {
      message("m1", "user", "build a report"),
      message("m2", "assistant", "ok"),
      message("m3", "user", "write it in English"),
      message("m4", "user", "continue please", std::string("follow_up")),
      message("m5", "user", " \n "),
      message("m6", "user", "error note", std::string("run_error:timeout")),
  };
  const auto* goal = find_goal_message(std::string("m1"), messages);
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->id, "m1");
  goal = find_goal_message(std::string("m4"), messages);  // injected: falls back
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->id, "m3");
  goal = find_goal_message(std::string("nope"), messages);
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->id, "m3");
  EXPECT_EQ(find_goal_message(std::nullopt, {}), nullptr);
  EXPECT_EQ(find_goal_message(std::nullopt, {message("a", "user", "  "), message("b", "assistant", "x")}), nullptr);
}

TEST(GoalMessage, InternalSources) {
  for (const char* source : {"completion_followup", " goal_continuation ", "goal_resume", "quality_rewrite",
                             "delivery_retry", "attachment_intent", "gate", "steer", "system", "follow_up",
                             "next_turn", "run_error:x", "run_error:"}) {
    EXPECT_TRUE(is_internal_message_source(std::string(source))) << source;
  }
  for (const char* source : {"user", "run_errorx", "run_error", "Gate"}) {
    EXPECT_FALSE(is_internal_message_source(std::string(source))) << source;
  }
  EXPECT_FALSE(is_internal_message_source(std::nullopt));
}

}  // namespace final_answer_test
}  // namespace hadrel::app::agent_run
