#include <hadrel_lib/agent/run/tool_output_cap.hpp>

#include <gtest/gtest.h>

#include <hadrel_agent_core/context/output_receipt.hpp>
#include <hadrel_lib/agent/run/tool_output_finalisation.hpp>

namespace hadrel::app::agent_run {
namespace tool_output_cap_test {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

TEST(ToolOutputCap, TextsBeyondTheCapKeepHeadAndTailWithinItsBytes) {
  EXPECT_EQ(cap_model_text("short", 4000), "short");
  const std::string ascii = "HEAD" + repeat("a", 10000) + "TAIL";
  EXPECT_EQ(cap_model_text(ascii, 0), ascii);
  EXPECT_EQ(cap_model_text(ascii, ascii.size()), ascii);
  for (const auto& text : {ascii, "头" + repeat("汉", 3000) + "尾"}) {
    const std::string capped = cap_model_text(text, 4000);
    EXPECT_LE(capped.size(), 4000U);
    EXPECT_GT(capped.size(), 2000U);  // multi-byte text is not cut far below the cap
    EXPECT_EQ(capped.substr(0, 3), text.substr(0, 3));
    EXPECT_TRUE(capped.ends_with(text.substr(text.size() - 3)));  // whole characters at both ends
  }
}

TEST(ToolOutputCap, TheProjectionCutsToTheRunsCapAndSaysSo) {
  agent_core::TurnOutputBudget budget;
  SearchFreshness freshness;
  FinalizeInput input;
  input.tool_name = "use_skill";  // a skill body is not shortened by the per-tool preview
  input.call_id = "c1";
  input.text = repeat("line of a skill body\n", 600);  // 12,600 bytes
  FinalizeContext context;
  context.retrieval = RetrievalSetting::off;
  context.run_id = "r1";
  EXPECT_EQ(finalize_tool_output(input, context, budget, freshness).text, input.text);

  context.output_cap = 4000;
  budget = {};
  const std::string shown = finalize_tool_output(input, context, budget, freshness).text;
  const std::size_t marker = shown.rfind(agent_core::kReceiptMarker);
  ASSERT_NE(marker, std::string::npos);
  EXPECT_LT(marker, 4000U + 400U);  // the preview and the notice line before the receipt
  EXPECT_TRUE(shown.starts_with("line of a skill body\n"));
}

}  // namespace tool_output_cap_test
}  // namespace hadrel::app::agent_run
