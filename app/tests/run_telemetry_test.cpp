#include <hadrel_lib/agent/run/provider_extras.hpp>
#include <hadrel_lib/agent/run/run_telemetry.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <hadrel_agent_core/context/session_context.hpp>

#include "observation_recorder.hpp"

namespace hadrel::app::agent_run {
namespace run_telemetry_test {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(ProviderExtras, ReasoningEffortRewrite) {
  EXPECT_EQ(set_reasoning_effort(json{{"thinking", {{"type", "enabled"}}}, {"temperature", 0.2}}, true),
            (json{{"temperature", 0.2}, {"reasoning", {{"effort", "medium"}}}}));
  EXPECT_EQ(set_reasoning_effort(std::nullopt, false), (json{{"reasoning", {{"effort", "none"}}}}));
  EXPECT_EQ(set_reasoning_effort(json{{"reasoning", {{"effort", "high"}, {"summary", "auto"}}}}, true),
            (json{{"reasoning", {{"effort", "medium"}}}}));
  EXPECT_EQ(set_reasoning_effort(json{{"enable_thinking", true}, {"enableThinking", 1}}, false),
            (json{{"reasoning", {{"effort", "none"}}}}));
  for (const json& odd : {json::array({1}), json("text"), json(nullptr)}) {
    EXPECT_EQ(set_reasoning_effort(odd, true), (json{{"reasoning", {{"effort", "medium"}}}})) << odd;
  }
}

TEST(ProviderExtras, OutputTokenLimit) {
  const std::vector<std::pair<std::optional<json>, std::optional<std::uint64_t>>> cases = {
      {json{{"max_tokens", 4096}}, 4096},
      {json{{"maxTokens", 2048}}, 2048},
      {json{{"max_tokens", 0}}, 0},
      {json{{"max_tokens", -1}}, std::nullopt},
      {json{{"max_tokens", 4096.0}}, std::nullopt},
      {json{{"max_tokens", "4096"}, {"maxTokens", 1024}}, std::nullopt},
      {json{{"max_tokens", nullptr}, {"maxTokens", 1024}}, std::nullopt},
      {json::array({1}), std::nullopt},
      {json("x"), std::nullopt},
      {json(nullptr), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [extras, limit] : cases) EXPECT_EQ(output_token_limit(extras), limit) << extras.value_or("none");

  ordered_json target{{"a", 1}, {"max_output_tokens", 1}};
  copy_max_output_tokens(target, json{{"maxTokens", 512}});
  EXPECT_EQ(target.dump(), R"({"a":1,"max_output_tokens":512})");
  ordered_json not_object = ordered_json::array();
  copy_max_output_tokens(not_object, json{{"maxTokens", 512}});
  EXPECT_EQ(not_object, ordered_json::array());
}

TEST(ProviderExtras, ThinkingPerModel) {
  ThinkingSwitch thinking{false, {{"Model-A", true}, {"model-b", false}}};
  EXPECT_TRUE(thinking_enabled_for_model(thinking, " Model-A "));
  EXPECT_TRUE(thinking_enabled_for_model(thinking, "MODEL-a"));
  EXPECT_FALSE(thinking_enabled_for_model(thinking, "model-b"));
  EXPECT_FALSE(thinking_enabled_for_model(thinking, "other"));
  thinking.run_thinking = true;
  EXPECT_TRUE(thinking_enabled_for_model(thinking, "  "));
  EXPECT_TRUE(thinking_enabled_for_model(thinking, "other"));
}

TEST(ContextBudgetRecord, ActualInputAgainstTheWindow) {
  ContextBudget budget;
  budget.effective_window = 128000;
  const ordered_json over = context_window_json(budget, 140000);
  EXPECT_EQ(over.dump(),
            R"({"effectiveWindow":128000,"catalogWindow":0,"userWindow":0,"rawInputEstimate":0,)"
            R"("adjustedInputEstimate":0,"reservedOutput":0,"actualInput":140000,"actualInputOverWindow":true})");
  budget.effective_window = 0;
  EXPECT_EQ(context_window_json(budget, 140000)["actualInputOverWindow"], false);
  EXPECT_TRUE(context_window_json(budget, std::nullopt)["actualInput"].is_null());
  EXPECT_TRUE(context_window_json(budget, std::nullopt)["actualInputOverWindow"].is_null());
}

TEST(ContextBudgetRecord, ComputedFromTheRequest) {
  std::vector<llm::LlmMessage> messages = {llm::llm_message_new("user", std::string(700, 'a'))};
  messages[0].content_parts.push_back(llm::LlmContentPart::image_url("data:image/png;base64,AAAA"));
  const ContextBudget budget =
      compute_context_budget(ContextWindows{1000, 2000, 3000}, messages, {}, json{{"max_tokens", 300}}, 1.6);
  EXPECT_EQ(budget.effective_window, 1000u);
  EXPECT_GT(budget.raw_input_estimate, 200u);
  EXPECT_EQ(budget.adjusted_input_estimate,
            static_cast<std::uint64_t>(std::ceil(static_cast<double>(budget.raw_input_estimate) * 1.6)));
  EXPECT_EQ(budget.reserved_output, 300u);
  EXPECT_EQ(budget.request_message_count, 1u);
  EXPECT_TRUE(budget.has_images);
  // A factor below 1 counts as 1.
  EXPECT_EQ(compute_context_budget({}, messages, {}, std::nullopt, 0.5).adjusted_input_estimate,
            budget.raw_input_estimate);
}

TEST(RequestManifestRecord, CatalogueGenerationIsADecimalString) {
  agent_core::RequestManifest manifest;
  manifest.schema_version = 2;
  manifest.manifest_sha256 = "ab";
  manifest.catalog_generation = UINT64_MAX;
  manifest.total_token_estimate = 7;
  ordered_json metadata{{"x", 1}};
  insert_request_manifest(metadata, manifest);
  EXPECT_EQ(metadata["requestManifest"]["catalogGeneration"], "18446744073709551615");
  EXPECT_EQ(metadata["requestManifest"]["schemaVersion"], 2);
  EXPECT_EQ(metadata["requestManifest"]["totalTokenEstimate"], 7);
  ordered_json untouched{{"x", 1}};
  insert_request_manifest(untouched, std::nullopt);
  EXPECT_EQ(untouched.dump(), R"({"x":1})");
}

TEST(GenerationInputs, TranscriptIsBounded) {
  std::vector<llm::LlmMessage> messages;
  for (int i = 0; i < 5; ++i) messages.push_back(llm::llm_message_new("user", std::string(60000, 'a' + i)));
  const GenerationInput input = build_generation_input(messages);
  EXPECT_TRUE(input.truncated);
  ASSERT_EQ(input.messages.size(), 4u);
  EXPECT_EQ(input.messages[0]["content"].get<std::string>().substr(0, 1), "b");
  EXPECT_EQ(input.messages[0]["content"].get<std::string>(), std::string(48000, 'b') + "\u2026");

  llm::LlmMessage with_images = llm::llm_message_new("user", "look");
  with_images.content_parts = {llm::LlmContentPart::image_url("u1"), llm::LlmContentPart::text("t"),
                               llm::LlmContentPart::image_url("u2")};
  llm::LlmMessage only_images;
  only_images.role = "user";
  only_images.content_parts = {llm::LlmContentPart::image_url("u3")};
  const GenerationInput small = build_generation_input({with_images, only_images});
  EXPECT_FALSE(small.truncated);
  EXPECT_EQ(small.messages, (json::array({{{"role", "user"}, {"content", "look\n[image_parts=2]"}},
                                          {{"role", "user"}, {"content", "[image_parts=1]"}}})));
}

TEST(GenerationInputs, RecentDialogueExcerpt) {
  std::vector<llm::LlmMessage> messages;
  for (int i = 0; i < 17; ++i) messages.push_back(llm::llm_message_new("user", "  "));
  messages.push_back(llm::llm_message_new("user", " first "));
  messages.push_back(llm::llm_message_new("assistant", "second"));
  messages.push_back(llm::llm_message_new("tool", "third\n"));
  EXPECT_EQ(recent_dialogue_excerpt(messages), "[user] first\n---\n[assistant] second\n---\n[tool] third");

  std::vector<llm::LlmMessage> old_text = {llm::llm_message_new("user", "old")};
  for (int i = 0; i < 12; ++i) old_text.push_back(llm::llm_message_new("user", ""));
  EXPECT_EQ(recent_dialogue_excerpt(old_text), std::nullopt);

  std::vector<llm::LlmMessage> many;
  for (int i = 0; i < 10; ++i) many.push_back(llm::llm_message_new("user", std::to_string(i)));
  EXPECT_EQ(recent_dialogue_excerpt(many), "[user] 2\n---\n[user] 3\n---\n[user] 4\n---\n[user] 5\n---\n[user] 6\n---\n"
                                           "[user] 7\n---\n[user] 8\n---\n[user] 9");
}

class MainReport : public ::testing::Test {
 protected:
  observation_recorder::GenerationRecorder generations;
  MainGenerationReport report() {
    MainGenerationReport r;
    r.run_id = "r1";
    r.session_id = "s1";
    r.selection.provider_id = "p1";
    r.selection.model_id = "m1";
    return r;
  }
  agent_core::LlmGenerationRecord last() {
    auto seen = generations.seen();
    EXPECT_FALSE(seen.empty());
    return seen.empty() ? agent_core::LlmGenerationRecord{} : seen.back();
  }
};

TEST_F(MainReport, CacheUsageAccounting) {
  struct Case {
    llm::LlmUsage usage;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{12000, 5, std::nullopt, 10000, std::nullopt},
       R"({"inputTokens":12000,"cachedInputTokens":10000,"cacheWriteTokens":null,"uncachedInputTokens":2000,)"
       R"("source":"provider"})"},
      {{12000, 5, std::nullopt, std::nullopt, std::nullopt},
       R"({"inputTokens":12000,"cachedInputTokens":null,"cacheWriteTokens":null,"uncachedInputTokens":null,)"
       R"("source":"unknown"})"},
      {{100, 5, std::nullopt, 200, 3},
       R"({"inputTokens":100,"cachedInputTokens":200,"cacheWriteTokens":3,"uncachedInputTokens":null,)"
       R"("source":"provider"})"},
  };
  for (const auto& c : cases) {
    auto r = report();
    r.completion.text = "answer";
    r.completion.usage = c.usage;
    report_main_generation(std::move(r));
    EXPECT_EQ(last().metadata["cacheUsage"].dump(), c.expected);
  }
  auto no_usage = report();
  no_usage.completion.text = "answer";
  report_main_generation(std::move(no_usage));
  EXPECT_FALSE(last().metadata.contains("cacheUsage"));
  EXPECT_FALSE(last().usage);
}

TEST_F(MainReport, EmptyVisibleOutput) {
  auto r = report();
  r.completion.text = " \n ";
  r.completion.finish_reason = "stop";
  r.completion.usage.output_tokens = 57;
  r.trace = std::make_shared<llm::LlmTraceBuffer>();
  r.trace->calls.push_back({std::string("raw provider output")});
  report_main_generation(std::move(r));
  const auto record = last();
  EXPECT_EQ(record.name, "main");
  EXPECT_EQ(record.output, "[empty-visible finish=stop completionTokens=57]\nraw provider output");
  EXPECT_EQ(record.metadata["emptyVisible"], true);
  EXPECT_EQ(record.metadata["visibleChars"], 3);
  EXPECT_EQ(record.metadata["responseStatus"], "completed");
  EXPECT_EQ(record.metadata["requestContextPlacement"], "beforeHistory");
  EXPECT_EQ(record.metadata["selectionMode"], "manual");

  auto unknown = report();
  report_main_generation(std::move(unknown));
  EXPECT_EQ(last().output, "[empty-visible finish=unknown completionTokens=unknown]");

  auto with_call = report();
  with_call.completion.tool_calls = {{"c1", "read_file", "{}", std::nullopt}, {"c2", "", "{}", std::nullopt}};
  with_call.selection.auto_selected = true;
  report_main_generation(std::move(with_call));
  EXPECT_EQ(last().output, "");
  EXPECT_FALSE(last().metadata.contains("emptyVisible"));
  EXPECT_EQ(last().tool_calls, (std::vector<std::pair<std::string, std::string>>{{"read_file", "{}"}}));
  EXPECT_EQ(last().metadata["selectionMode"], "auto");
}

TEST_F(MainReport, ResponseStatus) {
  struct Case {
    std::optional<std::string> finish;
    std::optional<std::string> error;
    std::string status;
    bool incomplete_reason;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "completed", false},
      {std::nullopt, std::string("boom"), "error", false},
      {std::string(" length "), std::nullopt, "incomplete", true},
      {std::string("max_output_tokens"), std::string("boom"), "error", true},
      {std::string("stop"), std::nullopt, "completed", false},
      {std::string("stop"), std::string("boom"), "error", false},
  };
  for (const auto& c : cases) {
    auto r = report();
    r.completion.text = "x";
    r.completion.finish_reason = c.finish;
    r.error = c.error;
    report_main_generation(std::move(r));
    const auto record = last();
    EXPECT_EQ(record.metadata["responseStatus"], c.status) << c.finish.value_or("-");
    EXPECT_EQ(record.metadata.contains("incompleteReason"), c.incomplete_reason);
    if (c.incomplete_reason) {
      EXPECT_EQ(record.metadata["incompleteReason"], *c.finish);
    }
  }
  auto preset = report();
  preset.metadata["responseStatus"] = "custom";
  preset.completion.finish_reason = "length";
  report_main_generation(std::move(preset));
  EXPECT_EQ(last().metadata["responseStatus"], "custom");
}

TEST_F(MainReport, PromptCarriesItsHash) {
  auto r = report();
  r.completion.text = "x";
  r.prompt = "system prompt";
  r.input = "[user] hi";
  report_main_generation(std::move(r));
  const auto record = last();
  EXPECT_EQ(record.prompt, "system prompt");
  EXPECT_EQ(record.prompt_hash, prompt_text_hash("system prompt"));
  EXPECT_EQ(record.input, "[user] hi");
  // SipHash-1-3 with zero keys over "" and 0xFF: the digest the run journal uses for empty text.
  EXPECT_EQ(fmt::format("{:016x}", prompt_text_hash("")), agent_core::default_hash_str("").substr(0, 16));
}

}  // namespace run_telemetry_test
}  // namespace hadrel::app::agent_run
