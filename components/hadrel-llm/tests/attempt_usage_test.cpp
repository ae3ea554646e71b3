#include <gtest/gtest.h>

#include <hadrel_llm/attempt_usage.hpp>

namespace hadrel::llm {
namespace {

using nlohmann::json;

TEST(ReadUsageCounters, Shapes) {
  const LlmUsage openai = read_usage_counters(
      json{{"prompt_tokens", 100}, {"completion_tokens", 20}, {"prompt_tokens_details", {{"cached_tokens", 30}}}});
  EXPECT_EQ(openai, (LlmUsage{100, 20, 120, 30, std::nullopt}));
  const LlmUsage anthropic = read_usage_counters(
      json{{"input_tokens", 10}, {"output_tokens", 5}, {"cache_read_input_tokens", 200}, {"cache_creation_input_tokens", 40}});
  EXPECT_EQ(anthropic, (LlmUsage{250, 5, 255, 200, 40}));
  EXPECT_EQ(read_usage_counters(json{{"input_tokens", 100}, {"output_tokens", 20}, {"total_tokens", 999}}).total_tokens, 999u);
  for (const json& bad : {json(12.0), json(-1), json("12")})
    EXPECT_FALSE(read_usage_counters(json{{"input_tokens", bad}}).input_tokens.has_value());
  EXPECT_EQ(read_usage_counters(json{{"cache_creation", {{"ephemeral_5m_input_tokens", 7}}}}).cache_creation_tokens, 7u);
}

TEST(MergeLlmUsage, LaterReadingsReplaceAndRecomputeTotal) {
  LlmUsage running{10, std::nullopt, std::nullopt, 3, std::nullopt};
  merge_llm_usage(running, LlmUsage{std::nullopt, 5, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(running, (LlmUsage{10, 5, 15, 3, std::nullopt}));
  merge_llm_usage(running, LlmUsage{std::nullopt, std::nullopt, 99, std::nullopt, std::nullopt});
  EXPECT_EQ(running.total_tokens, 99u);
}

TEST(AnthropicUsage, CacheExcludedInputIsAddedBack) {
  AnthropicUsageAccumulator acc;
  anthropic_merge_usage(acc, json{{"input_tokens", 10}, {"cache_read_input_tokens", 90}, {"output_tokens", 1}});
  anthropic_merge_usage(acc, json{{"output_tokens", 5}});
  const LlmUsage u = anthropic_usage_result(acc);
  EXPECT_EQ(u.input_tokens, 100u);
  EXPECT_EQ(u.output_tokens, 5u);
  EXPECT_EQ(u.total_tokens, 105u);
  EXPECT_TRUE(anthropic_usage_result(AnthropicUsageAccumulator{}).empty());
}

AttemptUsageCapture capture_of(json raw, bool terminal = true) {
  AttemptUsageCapture c;
  for (auto& [k, v] : raw.items()) c.raw_counters["/" + k] = v;
  c.terminal_seen = terminal;
  c.terminal_usage_seen = true;
  c.delta_usage_seen = true;
  return c;
}

TEST(NormalizedUsageRecord, StatusesAndIssues) {
  const json route = {{"apiFormat", "chat"}};
  const json complete = normalized_usage_record(capture_of(json{{"prompt_tokens", 100}, {"completion_tokens", 20}}), route, false);
  EXPECT_EQ(complete["status"], "complete");
  EXPECT_EQ(complete["totalTokens"], 120);
  EXPECT_EQ(complete["inputSemantics"], "inclusive");

  const json total = normalized_usage_record(
      capture_of(json{{"prompt_tokens", 100}, {"completion_tokens", 20}, {"total_tokens", 999}}), route, false);
  EXPECT_EQ(total["status"], "invalid");
  EXPECT_EQ(total["totalTokens"], 999);
  EXPECT_EQ(total["issues"], json::array({"inconsistent_total"}));

  const json cache = normalized_usage_record(capture_of(json{{"prompt_tokens", 100}, {"cached_tokens", 150}}), route, false);
  EXPECT_EQ(cache["issues"], json::array({"cache_exceeds_input"}));

  const json hit = normalized_usage_record(
      capture_of(json{{"prompt_tokens", 100}, {"prompt_cache_hit_tokens", 30}, {"prompt_cache_miss_tokens", 60}}), route, false);
  EXPECT_EQ(hit["issues"], json::array({"inconsistent_cache_counters"}));
  const json hit_ok = normalized_usage_record(
      capture_of(json{{"prompt_tokens", 90}, {"prompt_cache_hit_tokens", 30}, {"prompt_cache_miss_tokens", 60}}), route, false);
  EXPECT_EQ(hit_ok["uncachedInputTokens"], 60);

  const json missing = normalized_usage_record(capture_of(json::object()), route, false);
  EXPECT_EQ(missing["status"], "missing");
  EXPECT_TRUE(missing["inputTokens"].is_null());
  const json no_terminal = normalized_usage_record(capture_of(json{{"prompt_tokens", 1}}, false), route, false);
  EXPECT_EQ(no_terminal["status"], "missing_terminal");
}

TEST(NormalizedUsageRecord, AnthropicInputIsExclusive) {
  const json r = normalized_usage_record(
      capture_of(json{{"input_tokens", 10}, {"output_tokens", 5}, {"cache_read_input_tokens", 200}, {"cache_creation_input_tokens", 40}}),
      json{{"apiFormat", "anthropic"}}, false);
  EXPECT_EQ(r["inputSemantics"], "exclusive");
  EXPECT_EQ(r["inputTokens"], 250);
  EXPECT_EQ(r["uncachedInputTokens"], 10);
  EXPECT_EQ(r["status"], "complete");
}

TEST(FinishGuard, DroppedCallClosesRecordsAsFutureDropped) {
  auto collector = std::make_shared<AttemptCollector>();
  auto trace = std::make_shared<LlmTraceBuffer>();
  {
    AttemptCollectorScope scope(collector);
    FinishGuard guard(collector, trace);
    open_http_attempt({}, LlmTimeouts{}, "anthropic");
  }
  std::lock_guard lock(trace->mutex);
  ASSERT_EQ(trace->attempts.size(), 1u);
  EXPECT_EQ(trace->attempts[0]["exitReason"], "future_dropped");
}

TEST(FinishGuard, CaptureScopeGetsCopies) {
  auto capture = std::make_shared<std::vector<json>>();
  AttemptCaptureScope capture_scope(capture);
  auto collector = std::make_shared<AttemptCollector>();
  AttemptCollectorScope scope(collector);
  FinishGuard guard(collector, nullptr);
  open_http_attempt({}, LlmTimeouts{}, "chat");
  normalize_llm_usage(guard, close_http_attempts(*collector, nullptr));
  EXPECT_TRUE(guard.finished);
  ASSERT_EQ(capture->size(), 1u);
  EXPECT_EQ((*capture)[0]["exitReason"], "completed");
}

TEST(TraceOutputTail, WholeCharactersFromTheEnd) {
  LlmTraceBuffer trace;
  EXPECT_FALSE(llm_trace_output_tail(trace, 10));
  std::string text;
  for (int i = 0; i < 2500; ++i) text += (i % 2 ? "中" : "a");
  trace.calls.push_back({text});
  const auto tail = llm_trace_output_tail(trace, 2000);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, text.substr(text.size() - 1000 * 4));
  trace.calls.push_back({std::string("short")});
  EXPECT_EQ(llm_trace_output_tail(trace, 2000), "short");
}

}  // namespace
}  // namespace hadrel::llm
