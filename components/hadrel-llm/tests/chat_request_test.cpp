#include <hadrel_llm/chat_request.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hadrel::llm {
namespace chat_request_test {

using nlohmann::json;

Provider custom_provider(std::string base_url = "https://llm.example.test/v1") {
  Provider p;
  p.id = "p1";
  p.name = "Custom";
  p.base_url = std::move(base_url);
  p.model = "m-1";
  return p;
}

LlmToolDef tool(std::string name, std::string description = "") {
  LlmToolDef t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.parameters = json{{"type", "object"}, {"properties", json::object()}};
  return t;
}

json body_of(const Provider& provider, const std::vector<LlmMessage>& messages,
             const std::vector<LlmToolDef>& tools = {}, std::optional<json> options = std::nullopt) {
  auto body = build_chat_completions_body(provider, messages, tools, options);
  EXPECT_TRUE(body) << (body ? "" : body.error().message);
  return body ? *body : json();
}

TEST(ChatRequest, MinimalBodyIsExact) {
  const auto body = body_of(custom_provider(), {llm_message_new("user", "hi")});
  EXPECT_EQ(body.dump(),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"m-1","stream":true,"stream_options":{"include_usage":true}})");
}

TEST(ChatRequest, ToolsAreDeclaredWithAutoChoice) {
  const auto body = body_of(custom_provider(), {llm_message_new("user", "hi")}, {tool("read")});
  ASSERT_TRUE(body.contains("tools"));
  EXPECT_EQ(body["tool_choice"], "auto");
  EXPECT_EQ(body["tools"][0]["type"], "function");
  EXPECT_EQ(body["tools"][0]["function"]["name"], "read");
  EXPECT_EQ(body["tools"][0]["function"]["description"], "");
  EXPECT_TRUE(body["tools"][0]["function"].contains("parameters"));
}

TEST(ChatRequest, SamplingValuesAreClamped) {
  struct Case {
    json options;
    json expected_subset;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases{
      {{{"temperature", 3}, {"top_p", 1.5}, {"max_tokens", 0}}, {{"temperature", 2.0}, {"top_p", 1.0}, {"max_tokens", 1}}, {}},
      {{{"temperature", -0.5}, {"max_tokens", 200000}}, {{"temperature", 0.0}, {"max_tokens", 128000}}, {}},
      {{{"max_tokens", 4096.0}}, json::object(), {"max_tokens"}},
      {{{"max_tokens", -1}}, json::object(), {"max_tokens"}},
      {{{"maxTokens", 1000}}, {{"max_tokens", 1000}}, {}},
      {{{"max_tokens", "x"}, {"maxTokens", 1000}}, json::object(), {"max_tokens"}},
  };
  for (const auto& c : cases) {
    const auto body = body_of(custom_provider(), {llm_message_new("user", "hi")}, {}, c.options);
    for (const auto& [key, value] : c.expected_subset.items()) EXPECT_EQ(body[key], value) << c.options.dump();
    for (const auto& key : c.absent) EXPECT_FALSE(body.contains(key)) << c.options.dump();
  }
  // Options that are not an object write none of the keys.
  const auto body = body_of(custom_provider(), {llm_message_new("user", "hi")}, {}, json::array({1}));
  EXPECT_FALSE(body.contains("temperature"));
}

TEST(ChatRequest, ThinkingRulesForPresetFamilies) {
  auto presets = types::provider_presets();
  ASSERT_FALSE(presets.empty());
  // A provider on a non-custom, non-openrouter preset keeps "thinking".
  const types::ProviderPreset* family = nullptr;
  for (const auto& p : presets) {
    const auto canonical = types::canonical_provider_id(p.id);
    if (canonical != "openrouter" && canonical != "custom" && !p.base_url.empty()) {
      family = &p;
      break;
    }
  }
  ASSERT_NE(family, nullptr);
  Provider provider = custom_provider(family->base_url);
  struct Case {
    json options;
    json expected;
  };
  const std::vector<Case> cases{
      {{{"thinking", {{"type", "ON"}, {"budget_tokens", 2048}}}}, {{"type", "enabled"}}},
      {{{"thinking", {{"type", " Off "}}}}, {{"type", "disabled"}}},
      {{{"thinking", {{"type", "auto"}}}}, {{"type", "auto"}}},
      {{{"thinking", nullptr}}, nullptr},
      {{{"thinking", {{"budget", 1}}}}, {{"budget", 1}}},
      {{{"reasoning", {{"effort", "NONE"}}}}, {{"type", "disabled"}}},
      {{{"reasoning", {{"effort", "high"}}}}, {{"type", "enabled"}}},
      {{{"reasoning", {{"effort", " "}}}, {"enable_thinking", true}}, {{"type", "enabled"}}},
      {{{"enableThinking", false}}, {{"type", "disabled"}}},
  };
  for (const auto& c : cases) {
    const auto body = body_of(provider, {llm_message_new("user", "hi")}, {}, c.options);
    ASSERT_TRUE(body.contains("thinking")) << c.options.dump();
    EXPECT_EQ(body["thinking"], c.expected) << c.options.dump();
  }
  EXPECT_FALSE(body_of(provider, {llm_message_new("user", "hi")}, {}, json::object()).contains("thinking"));
}

TEST(ChatRequest, CustomProvidersGetReasoningEffortOrOpenRouterReasoning) {
  const json options{{"reasoning", {{"effort", "high"}}}, {"thinking", {{"type", "on"}}}};
  const auto custom = body_of(custom_provider(), {llm_message_new("user", "hi")}, {}, options);
  EXPECT_FALSE(custom.contains("thinking"));
  EXPECT_EQ(custom["reasoning_effort"], "high");
  EXPECT_FALSE(custom.contains("reasoning"));

  Provider router = custom_provider("https://openrouter.ai/api/v1");
  router.preset_id.reset();
  const auto routed = body_of(router, {llm_message_new("user", "hi")}, {}, options);
  EXPECT_FALSE(routed.contains("thinking"));
  EXPECT_FALSE(routed.contains("reasoning_effort"));
  EXPECT_EQ(routed["reasoning"], (json{{"effort", "high"}}));
}

TEST(ChatRequest, SystemAndDeveloperMessagesMergeExceptOnOpenAi) {
  const std::vector<LlmMessage> messages{llm_message_new("user", "u1"), llm_message_new("system", "s1"),
                                         llm_message_new("developer", "d1"), llm_message_new("system", "s2")};
  const auto merged = body_of(custom_provider(), messages);
  ASSERT_EQ(merged["messages"].size(), 2u);
  EXPECT_EQ(merged["messages"][0], (json{{"role", "system"}, {"content", "s1\n\nd1\n\ns2"}}));
  EXPECT_EQ(merged["messages"][1]["role"], "user");

  const auto openai = body_of(custom_provider("https://api.openai.com/v1"), messages);
  ASSERT_EQ(openai["messages"].size(), 4u);
  EXPECT_EQ(openai["messages"][2]["role"], "developer");

  LlmMessage with_image = llm_message_new("system", "look");
  with_image.content_parts.push_back(LlmContentPart::image_url("https://img.test/a.png"));
  const auto mixed = body_of(custom_provider(), {with_image, llm_message_new("user", "u")});
  ASSERT_TRUE(mixed["messages"][0]["content"].is_array());
  EXPECT_EQ(mixed["messages"][0]["content"].size(), 2u);
}

TEST(ChatRequest, ToolImagesMoveIntoAUserMessage) {
  LlmMessage assistant;
  assistant.role = "assistant";
  assistant.tool_calls = std::vector<LlmMessageToolCall>{{"c1", "function", "shot", "{}", std::nullopt},
                                                         {"c2", "function", "shot", "{}", std::nullopt}};
  LlmMessage first = llm_message_new("tool", "text");
  first.tool_call_id = "c1";
  first.content_parts = {LlmContentPart::text("part"), LlmContentPart::image_url("data:image/png;base64,AA", "")};
  LlmMessage second;
  second.role = "tool";
  second.tool_call_id = "c2";
  second.content_parts = {LlmContentPart::image_url("https://img.test/b.png", "high")};
  const auto messages = convert_chat_messages({assistant, first, second, llm_message_new("user", "next")});
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 5u);
  EXPECT_EQ((*messages)[0], (json{{"role", "assistant"},
                                  {"content", ""},
                                  {"tool_calls",
                                   {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "shot"}, {"arguments", "{}"}}}},
                                    {{"id", "c2"}, {"type", "function"}, {"function", {{"name", "shot"}, {"arguments", "{}"}}}}}}}));
  EXPECT_EQ((*messages)[1], (json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "text\npart"}}));
  EXPECT_EQ((*messages)[2], (json{{"role", "tool"}, {"tool_call_id", "c2"}, {"content", ""}}));
  const json expected_user{
      {"role", "user"},
      {"content",
       {{{"type", "text"}, {"text", "Image returned by tool call c1: "}},
        {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}, {"detail", ""}}}},
        {{"type", "text"}, {"text", "Image returned by tool call c2: "}},
        {{"type", "image_url"}, {"image_url", {{"url", "https://img.test/b.png"}, {"detail", "high"}}}}}}};
  EXPECT_EQ((*messages)[3], expected_user);
  EXPECT_EQ((*messages)[4]["content"], "next");
}

TEST(ChatRequest, ConversionErrors) {
  LlmMessage tool_without_id = llm_message_new("tool", "x");
  tool_without_id.tool_call_id = "";
  LlmMessage assistant_image;
  assistant_image.role = "assistant";
  assistant_image.content_parts = {LlmContentPart::image_url("https://img.test/a.png")};
  LlmMessage empty_parts;
  empty_parts.role = "user";
  empty_parts.content_parts = {LlmContentPart::text("")};
  const std::vector<std::pair<LlmMessage, std::string_view>> cases{
      {tool_without_id, kToolMessageMissingIdMessage},
      {assistant_image, kAssistantImageMessage},
      {empty_parts, kEmptyMultimodalMessage},
  };
  for (const auto& [message, expected] : cases) {
    auto body = build_chat_completions_body(custom_provider(), {message}, {}, std::nullopt);
    ASSERT_FALSE(body) << expected;
    EXPECT_EQ(body.error().message, expected);
    EXPECT_FALSE(body.error().details);
  }
}

TEST(ChatRequest, ReasoningIsEchoedOnlyToTheSameEndpointAndModel) {
  Provider provider = custom_provider("https://llm.example.test/v1/");
  LlmMessage assistant = llm_message_new("assistant", "answer");
  assistant.extras = json{{"protocol", "chat"},
                          {"scope", "https://llm.example.test/v1|m-1"},
                          {"reasoningContent", "thought"},
                          {"reasoningDetails", json::array({{{"type", "reasoning.text"}, {"text", "t"}}})}};
  const std::vector<LlmMessage> history{llm_message_new("user", "q"), assistant, llm_message_new("user", "again")};
  const auto body = body_of(provider, history);
  EXPECT_EQ(body["messages"][1]["reasoning_details"], assistant.extras->at("reasoningDetails"));
  EXPECT_FALSE(body["messages"][1].contains("reasoning_content"));

  assistant.extras->erase("reasoningDetails");
  const auto content_only = body_of(provider, {llm_message_new("user", "q"), assistant});
  EXPECT_EQ(content_only["messages"][1]["reasoning_content"], "thought");

  Provider other_model = provider;
  other_model.model = "m-2";
  const auto other = body_of(other_model, {llm_message_new("user", "q"), assistant});
  EXPECT_FALSE(other["messages"][1].contains("reasoning_content"));
}

TEST(ChatRequest, ResolvesPresetsByUrlAndById) {
  const auto presets = types::provider_presets();
  ASSERT_FALSE(presets.empty());
  const auto& first = presets.front();
  Provider by_url = custom_provider(first.base_url);
  auto found = resolve_provider_preset(by_url);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, first.id);

  Provider by_id = custom_provider("https://elsewhere.test/v1");
  by_id.preset_id = "  " + first.id + " ";
  found = resolve_provider_preset(by_id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, first.id);

  by_id.preset_id = "custom";
  EXPECT_FALSE(resolve_provider_preset(by_id));
}

TEST(ChatRequest, PresetsMatchByOriginAndPath) {
  struct Case {
    const char* base_url;
    const char* preset;  // null: none
  };
  for (const Case& c : {Case{"https://api.openai.com/v1", "openai"},
                        Case{"https://api.openai.com", "openai"},
                        Case{"HTTPS://API.OPENAI.COM:443/v1/", "openai"},
                        Case{"https://api.openai.com/v1/chat/completions", "openai"},
                        Case{"https://api.openai.com/v2", nullptr},
                        Case{"https://api.anthropic.com", "anthropic-api"},
                        Case{"https://api.anthropic.com/v1", nullptr},
                        Case{"http://127.0.0.1:11434/v1/", "ollama"},
                        Case{"http://localhost:11434/v1", nullptr},
                        Case{"not a url", nullptr}}) {
    const types::ProviderPreset* found = resolve_provider_preset(custom_provider(c.base_url));
    if (c.preset == nullptr) {
      EXPECT_EQ(found, nullptr) << c.base_url;
    } else {
      ASSERT_NE(found, nullptr) << c.base_url;
      EXPECT_EQ(found->id, c.preset) << c.base_url;
    }
  }
}

}  // namespace chat_request_test
}  // namespace hadrel::llm
