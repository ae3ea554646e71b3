#include <hadrel_agent_core/context/context_usage.hpp>

#include <algorithm>

#include <gtest/gtest.h>

#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_agent_runtime/run_event.hpp>

#include "message_builders.hpp"

namespace hadrel::agent_core {
namespace {

std::vector<std::string> ids(const ContextUsageSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& c : s.categories) out.push_back(c.id);
  return out;
}

const repos::ContextCategory& category(const ContextUsageSnapshot& s, std::string_view id) {
  for (const auto& c : s.categories) {
    if (c.id == id) return c;
  }
  throw std::runtime_error("no category");
}

TEST(ContextUsage, EmptyRequestUsesTheFallbackWindow) {
  auto s = build_context_usage({}, {}, 0, 0, kSoftContextThreshold, kHardContextThreshold);
  EXPECT_EQ(ids(s), (std::vector<std::string>{"system", "tools", "messages", "mcp", "dynamic"}));
  EXPECT_EQ(s.used_tokens, 0U);
  EXPECT_EQ(s.total_tokens, 128000U);
  EXPECT_EQ(s.window_source, "fallback");
  EXPECT_EQ(s.work_budget_tokens, 64000U);
  EXPECT_TRUE(s.estimated);
  EXPECT_DOUBLE_EQ(s.soft_threshold_percent, 85.0);
  EXPECT_EQ(s.measurement_version, 2U);
  EXPECT_EQ(s.projection_version, "model-request-v2");
  EXPECT_EQ(s.scope, "request");
  EXPECT_EQ(category(s, "messages").label_key, "ctx_usage_category_messages");
  EXPECT_EQ(category(s, "messages").breakdown.size(), 4U);
}

TEST(ContextUsage, WorkBudgetFromTheWindow) {
  EXPECT_EQ(build_context_usage({}, {}, 200000, 0, 0.85, 0.93).work_budget_tokens, 90000U);
  EXPECT_EQ(build_context_usage({}, {}, 50000, 0, 0.85, 0.93).work_budget_tokens, 32000U);
  EXPECT_EQ(build_context_usage({}, {}, 1000000, 0, 0.85, 0.93).work_budget_tokens, 384000U);
  EXPECT_EQ(build_context_usage({}, {}, 1000000, 7, 0.85, 0.93).work_budget_tokens, 7U);
}

TEST(ContextUsage, RoutesMessagesByRoleAndSkillResults) {
  llm::LlmMessage images;
  images.role = "user";
  images.content_parts = {llm::LlmContentPart::image_url("data:a"), llm::LlmContentPart::image_url("data:b")};
  llm::LlmMessage call;
  call.role = "assistant";
  call.tool_calls = std::vector<llm::LlmMessageToolCall>{{"s1", "function", "use_skill", "{}", std::nullopt}};
  llm::LlmMessage skill_result;
  skill_result.role = "tool";
  skill_result.tool_call_id = "s1";
  skill_result.content = std::string(35, 'k');
  llm::LlmMessage dev = llm::llm_message_new("developer", std::string(7, 'd'));
  auto s = build_context_usage({llm::llm_message_new("system", "abcdefg"), images, call, skill_result, dev}, {}, 0, 0,
                               0.85, 0.93);
  EXPECT_EQ(category(s, "system").raw_estimated_tokens, 2U + 4);
  EXPECT_EQ(category(s, "skills").raw_estimated_tokens, 10U + 4);
  EXPECT_EQ(category(s, "dynamic").raw_estimated_tokens, 2U + 4);
  const auto& messages = category(s, "messages");
  EXPECT_EQ(messages.detail, "2");
  EXPECT_EQ(messages.breakdown[0].raw_estimated_tokens, 2048U);  // conversation
  EXPECT_EQ(messages.breakdown[1].raw_estimated_tokens, 1U + 3 + 10);  // "{}" + "use_skill" + 10
  EXPECT_EQ(messages.breakdown[3].raw_estimated_tokens, 8U);
  EXPECT_EQ(s.used_tokens, s.raw_estimated_tokens);
}

// A result counts as a skill's when the last call carrying its id is use_skill.
TEST(ContextUsage, SkillResultsFollowTheLastCallOfTheirId) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> calls;  // id, tool name, in order
    bool skill;
  };
  const std::vector<Case> cases = {
      {"use_skill only", {{"c1", "use_skill"}}, true},
      {"other tool only", {{"c1", "read_file"}}, false},
      {"use_skill then another tool", {{"c1", "use_skill"}, {"c1", "read_file"}}, false},
      {"another tool then use_skill", {{"c1", "read_file"}, {"c1", "use_skill"}}, true},
      {"use_skill under another id", {{"c2", "use_skill"}, {"c1", "read_file"}}, false},
      {"no call", {}, false},
  };
  for (const auto& c : cases) {
    std::vector<llm::LlmMessage> request;
    for (const auto& [id, name] : c.calls) {
      llm::LlmMessage call;
      call.role = "assistant";
      call.tool_calls = std::vector<llm::LlmMessageToolCall>{{id, "function", name, "{}", std::nullopt}};
      request.push_back(std::move(call));
    }
    llm::LlmMessage result;
    result.role = "tool";
    result.tool_call_id = "c1";
    result.content = std::string(35, 'k');
    request.push_back(std::move(result));
    const auto s = build_context_usage(request, {}, 0, 0, 0.85, 0.93);
    const bool counted_as_skill =
        std::ranges::any_of(s.categories, [](const repos::ContextCategory& x) { return x.id == "skills"; });
    EXPECT_EQ(counted_as_skill, c.skill) << c.name;
    EXPECT_EQ(category(s, "messages").breakdown[2].raw_estimated_tokens, c.skill ? 0U : 10U) << c.name;
  }
}

TEST(ContextUsage, ToolDefinitionsByGroup) {
  llm::LlmToolDef builtin{"function", "read_file", "reads", nlohmann::json::object(), std::nullopt};
  llm::LlmToolDef mcp{"function", "mcp__notion__search", "search", nlohmann::json::object(), std::nullopt};
  llm::LlmToolDef delegate{"function", "delegate_task", "delegates", nlohmann::json::object(), std::nullopt};
  llm::LlmToolDef short_mcp{"function", "mcp_", "x", nlohmann::json::object(), std::nullopt};
  const auto m = measure_tool_definitions({builtin, mcp, delegate, short_mcp});
  EXPECT_EQ(m.builtin_count, 2U);
  EXPECT_EQ(m.mcp_count, 1U);
  EXPECT_EQ(m.delegation_count, 1U);
  EXPECT_EQ(m.builtin_tokens,
            estimate_text_tokens(R"({"type":"function","function":{"name":"read_file","description":"reads","parameters":{}}})") +
                estimate_text_tokens(R"({"type":"function","function":{"name":"mcp_","description":"x","parameters":{}}})"));
  auto s = build_context_usage({}, {builtin, delegate}, 0, 0, 0.85, 0.93);
  EXPECT_EQ(ids(s).back(), "subagents");
  EXPECT_EQ(category(s, "tools").detail, "1");
}

TEST(ContextUsage, CalibrationByLargestRemainder) {
  ContextUsageSnapshot s = build_context_usage({}, {}, 0, 0, 0.85, 0.93);
  const std::uint64_t estimates[] = {1, 1, 1, 0, 0};
  for (std::size_t i = 0; i < 5; ++i) s.categories[i].raw_estimated_tokens = s.categories[i].tokens = estimates[i];
  s.raw_estimated_tokens = 3;
  calibrate_context_usage(s, std::nullopt, std::nullopt, 1000);
  EXPECT_EQ(s.categories[0].tokens, 334U);
  EXPECT_EQ(s.categories[1].tokens, 333U);
  EXPECT_EQ(s.categories[2].tokens, 333U);
  EXPECT_EQ(s.categories[3].tokens, 0U);
  EXPECT_EQ(s.used_tokens, 1000U);
  EXPECT_EQ(s.input_source, "provider");
  EXPECT_EQ(s.calibration_residual_tokens, 997);
  EXPECT_TRUE(s.estimated);  // the window is still the fallback
}

TEST(ContextUsage, CalibrationWithoutEstimatesGoesToOther) {
  ContextUsageSnapshot s = build_context_usage({}, {}, 1000, 0, 0.85, 0.93);
  calibrate_context_usage(s, std::nullopt, std::nullopt, 500);
  EXPECT_EQ(ids(s).back(), "other");
  EXPECT_EQ(s.categories.back().tokens, 500U);
  EXPECT_EQ(s.categories.back().label, "其它/未归因");
  EXPECT_EQ(s.calibration_residual_tokens, 500);
  EXPECT_FALSE(s.estimated);
  EXPECT_DOUBLE_EQ(s.usage_percent, 50.0);
}

TEST(ContextUsage, CalibrationNeedsTheSameRequest) {
  ContextUsageSnapshot s = build_context_usage({llm::llm_message_new("user", "hello")}, {}, 0, 0, 0.85, 0.93);
  s.request_generation = 7;
  s.request_fingerprint = "fp";
  const ContextUsageSnapshot before = s;
  calibrate_context_usage(s, 8, std::string("fp"), 100);
  EXPECT_EQ(s, before);
  calibrate_context_usage(s, 7, std::string("other"), 100);
  EXPECT_EQ(s, before);
  calibrate_context_usage(s, 7, std::string("fp"), 100);
  EXPECT_EQ(s.used_tokens, 100U);
}

TEST(ContextUsage, PercentagesStopAtTheirCaps) {
  ContextUsageSnapshot s = build_context_usage({}, {}, 1000, 100, 0.85, 0.93);
  s.used_tokens = 5000;
  refresh_context_usage_derived(s);
  EXPECT_DOUBLE_EQ(s.usage_percent, 100.0);
  EXPECT_DOUBLE_EQ(s.work_usage_percent, 999.0);
  EXPECT_EQ(s.free_tokens, 0U);
}

TEST(ContextUsage, VisibleHistoryText) {
  using namespace test_support;
  auto notice = assistant_text("failed");
  notice.source = "run_error:X";
  EXPECT_EQ(visible_history_text({user_message("hi"), notice, assistant_calls({{"c", "grep", "{\"q\":1}"}}, "looking")}),
            "hi\nlooking\ngrep\n{\"q\":1}");
}

struct RecordingSink : agent_runtime::RunEventSink {
  std::vector<agent_runtime::RunEvent> events;
  void emit(agent_runtime::RunEvent event) override { events.push_back(std::move(event)); }
  void emit_at(agent_runtime::RunEvent event, std::uint64_t, std::uint64_t) override { events.push_back(std::move(event)); }
  void emit_journaled(const agent_runtime::JournaledRunEvent&) override {}
};

TEST(ContextUsage, ReportedAsAContextUsageRunEvent) {
  RecordingSink sink;
  report_context_usage(sink, "run-1", "session-1", build_context_usage({}, {}, 0, 0, 0.85, 0.93));
  ASSERT_EQ(sink.events.size(), 1U);
  auto json = agent_runtime::serialize_run_event(sink.events[0]);
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["type"], "context_usage");
  EXPECT_EQ((*json)["runId"], "run-1");
  EXPECT_EQ((*json)["snapshot"]["totalTokens"], 128000);
}

}  // namespace
}  // namespace hadrel::agent_core
