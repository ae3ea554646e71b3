#include <hadrel_agent_core/policy/continuation_nudge.hpp>

#include <gtest/gtest.h>

namespace hadrel::agent_core {
namespace continuation_nudge_test {

TEST(ContinuationNudge, DecisionsByCase) {
  using K = StopDecision::Kind;
  using V = StopVerdict;
  struct Case {
    const char* name;
    StopEvaluationInput input;
    K kind;
    V verdict;
  };
  const auto base = [] { return StopEvaluationInput{}; };
  std::vector<Case> cases;
  cases.push_back({"plain answer", [&] { auto i = base(); i.reply_text = "Done."; return i; }(), K::Stop, V::ModelStop});
  cases.push_back({"blank", base(), K::Continue, V::ContinueEmpty});
  cases.push_back({"blank again", [&] { auto i = base(); i.counters.empty = 1; return i; }(), K::Stop, V::ContinueEmpty});
  cases.push_back({"think only call", [&] { auto i = base(); i.reply_text = "ok"; i.tool_calls = {{"think", false}}; return i; }(), K::Stop, V::ModelStop});
  cases.push_back({"real call", [&] { auto i = base(); i.tool_calls = {{"read_file", false}}; return i; }(), K::ExecuteTools, V::ModelStop});
  cases.push_back({"length", [&] { auto i = base(); i.reply_text = "part"; i.stop_reason = " MAX_TOKENS "; return i; }(), K::Continue, V::ContinueTruncated});
  cases.push_back({"reasoning only", [&] { auto i = base(); i.thinking_only = true; return i; }(), K::Continue, V::ContinueReasoningOnly});
  cases.push_back({"post compact", [&] { auto i = base(); i.post_compaction = true; return i; }(), K::Continue, V::ContinuePostCompact});
  cases.push_back({"pending twice", [&] { auto i = base(); i.pending_background = true; i.counters.pending = 1; return i; }(), K::Continue, V::ContinuePendingWork});
  cases.push_back({"pending spent", [&] { auto i = base(); i.pending_background = true; i.counters.pending = 2; return i; }(), K::Stop, V::ContinuePendingWork});
  cases.push_back({"finish settled", [&] { auto i = base(); i.finish_just_settled = true; return i; }(), K::Stop, V::OptionalFinish});
  cases.push_back({"unconfirmed", [&] { auto i = base(); i.reply_text = "I did it"; i.business_tool_calls = 2; return i; }(), K::Continue, V::ContinueUnconfirmed});
  cases.push_back({"short answer", [&] { auto i = base(); i.reply_text = "Paris"; i.user_turn_asks_question = true; return i; }(), K::Continue, V::ContinueShortQa});
  for (const auto& c : cases) {
    const StopDecision d = evaluate_turn_stop(c.input);
    EXPECT_EQ(d.kind, c.kind) << c.name;
    if (d.kind != K::ExecuteTools) {
      EXPECT_EQ(d.verdict, c.verdict) << c.name;
    }
    EXPECT_EQ(d.kind == K::Continue, !d.nudge.empty()) << c.name;
  }
}

TEST(ContinuationNudge, ShortAnswerLimits) {
  StopEvaluationInput input;
  input.user_turn_asks_question = true;
  EXPECT_TRUE(is_short_plain_answer(input, std::string(240, 'a')));
  EXPECT_FALSE(is_short_plain_answer(input, std::string(241, 'a')));
  EXPECT_FALSE(is_short_plain_answer(input, "真的吗？」"));
  EXPECT_FALSE(is_short_plain_answer(input, ""));
  input.model_decides_completion = true;
  EXPECT_FALSE(is_short_plain_answer(input, "yes"));
}

}  // namespace continuation_nudge_test
}  // namespace hadrel::agent_core
