#include <hadrel_llm/chat_request.hpp>
#include <hadrel_llm/responses_client.hpp>
#include <hadrel_llm/responses_request.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace hadrel::llm {
namespace responses_request_test {

using nlohmann::json;

LlmToolDef tool(std::string name, std::optional<std::string> link_id = std::nullopt) {
  LlmToolDef t;
  t.name = std::move(name);
  t.parameters = json{{"type", "object"}};
  t.link_id = std::move(link_id);
  return t;
}

LlmMessage assistant_calls(std::vector<LlmMessageToolCall> calls, std::optional<std::string> text = std::nullopt) {
  LlmMessage m;
  m.role = "assistant";
  m.content = std::move(text);
  m.tool_calls = std::move(calls);
  return m;
}

LlmMessage tool_result(std::string id, std::optional<std::string> text) {
  LlmMessage m;
  m.role = "tool";
  m.tool_call_id = std::move(id);
  m.content = std::move(text);
  return m;
}

json convert(const std::vector<LlmMessage>& messages, const std::vector<LlmToolDef>& tools = {},
             ResponsesRequestOptions options = {}) {
  auto body = convert_responses_request("m-1", messages, tools, options);
  EXPECT_TRUE(body) << (body ? "" : body.error().message);
  return body ? *body : json();
}

TEST(ResponsesRequest, ConversationBecomesInputItems) {
  LlmMessage image_user = llm_message_new("user", "look");
  image_user.content_parts = {LlmContentPart::image_url("https://img.test/a.png", "high"),
                              LlmContentPart::image_url("https://img.test/b.png", "")};
  const auto body = convert({
      llm_message_new("user", "hi"),
      assistant_calls({{"c1", "function", "read", "{\"p\":1}", std::nullopt}, {"c2", "function", "list", "", std::nullopt}}),
      tool_result("c1", std::nullopt),
      tool_result("c2", "two"),
      llm_message_new("assistant", "done"),
      llm_message_new("system", "mid"),
      image_user,
  });
  const json expected = json::parse(R"([
    {"content":[{"text":"hi","type":"input_text"}],"role":"user","type":"message"},
    {"arguments":"{\"p\":1}","call_id":"c1","name":"read","status":"completed","type":"function_call"},
    {"arguments":"{}","call_id":"c2","name":"list","status":"completed","type":"function_call"},
    {"call_id":"c1","output":"","type":"function_call_output"},
    {"call_id":"c2","output":"two","type":"function_call_output"},
    {"content":[{"text":"done","type":"output_text"}],"role":"assistant","status":"completed","type":"message"},
    {"content":"mid","role":"system"},
    {"content":[{"text":"look","type":"input_text"},
                {"detail":"high","image_url":"https://img.test/a.png","type":"input_image"},
                {"image_url":"https://img.test/b.png","type":"input_image"}],"role":"user","type":"message"}
  ])");
  EXPECT_EQ(body["input"], expected);
  EXPECT_EQ(body["model"], "m-1");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["store"], false);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("tool_choice"));
}

TEST(ResponsesRequest, WholeBodyIsCompactWithSortedKeys) {
  ResponsesRequestOptions options = responses_request_options(
      {llm_message_new("system", " be brief "), llm_message_new("user", "hi")}, {tool("read")}, std::nullopt);
  const auto body = convert({llm_message_new("system", " be brief "), llm_message_new("user", "hi")}, {tool("read")}, options);
  EXPECT_EQ(body.dump(),
            std::string(R"({"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user","type":"message"}],)") +
                R"("instructions":"be brief","model":"m-1","parallel_tool_calls":true,"prompt_cache_key":")" +
                responses_prompt_cache_key("be brief") +
                R"(","store":false,"stream":true,"tool_choice":"auto","tools":[{"description":"","name":"read","parameters":{"type":"object"},"type":"function"}]})");
}

TEST(ResponsesRequest, LiftedInstructionsLeaveOnlyTheLeadingRun) {
  const std::vector<LlmMessage> messages{llm_message_new("system", "a"), llm_message_new("system", " "),
                                         llm_message_new("system", "b"), llm_message_new("user", "hi"),
                                         llm_message_new("system", "later")};
  const auto options = responses_request_options(messages, {}, std::nullopt);
  EXPECT_EQ(options.instructions, "a\n\nb");
  EXPECT_TRUE(options.lift);
  EXPECT_FALSE(options.parallel_tool_calls);
  EXPECT_EQ(options.prompt_cache_key, responses_prompt_cache_key("a\n\nb"));
  EXPECT_EQ(options.prompt_cache_key->size(), std::string("hadrel:").size() + 16);
  EXPECT_EQ(responses_prompt_cache_key(""), "hadrel:cbf29ce484222325");

  const auto body = convert(messages, {}, options);
  ASSERT_EQ(body["input"].size(), 2u);
  EXPECT_EQ(body["input"][1], (json{{"content", "later"}, {"role", "system"}}));
  EXPECT_FALSE(body.contains("parallel_tool_calls"));

  const auto none = responses_request_options({llm_message_new("user", "hi")}, {}, std::nullopt);
  EXPECT_FALSE(none.instructions);
  EXPECT_FALSE(none.prompt_cache_key);
}

TEST(ResponsesRequest, LiftSwitchFromTheEnvironment) {
  const std::vector<std::pair<const char*, bool>> cases{
      {" OFF ", false}, {"no", false}, {"0", false}, {"false", false}, {"offline", true}, {"", true}, {"yes", true}};
  for (const auto& [value, enabled] : cases) {
    ::setenv(kResponsesLiftInstructionsEnv, value, 1);
    EXPECT_EQ(responses_lift_instructions_enabled(), enabled) << value;
  }
  ::unsetenv(kResponsesLiftInstructionsEnv);
  EXPECT_TRUE(responses_lift_instructions_enabled());
}

TEST(ResponsesRequest, ProviderOptionsAreClamped) {
  struct Case {
    json options;
    json expected_subset;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases{
      {{{"temperature", 3}, {"max_tokens", 0}}, {{"temperature", 2.0}, {"max_output_tokens", 1}}, {"top_p"}},
      {{{"max_tokens", 500000}}, {{"max_output_tokens", 128000}}, {}},
      {{{"max_tokens", 12.5}}, json::object(), {"max_output_tokens"}},
      {{{"max_tokens", "9"}, {"maxTokens", 100}}, json::object(), {"max_output_tokens"}},
      {{{"temperature", 0.2}, {"top_p", 0.9}}, {{"temperature", 0.2}}, {"top_p"}},
      {{{"top_p", -1}}, {{"top_p", 0.0}}, {}},
      {{{"reasoning", {{"effort", "low"}}}}, {{"reasoning", {{"effort", "low"}}}}, {}},
      {{{"reasoning", "low"}}, json::object(), {"reasoning"}},
  };
  for (const auto& c : cases) {
    ResponsesRequestOptions options;
    options.provider_options = c.options;
    const auto body = convert({llm_message_new("user", "hi")}, {}, options);
    for (const auto& [key, value] : c.expected_subset.items()) EXPECT_EQ(body[key], value) << c.options.dump();
    for (const auto& key : c.absent) EXPECT_FALSE(body.contains(key)) << c.options.dump();
  }
}

TEST(ResponsesRequest, LinkedToolsFollowTheResultThatBroughtThem) {
  const std::vector<LlmMessage> messages{
      assistant_calls({{"c1", "function", "discover", "{}", std::nullopt}, {"c2", "function", "discover", "{}", std::nullopt}}),
      tool_result("c1", "found"), tool_result("c2", "found too")};
  const std::vector<LlmToolDef> tools{tool("base"), tool("alpha", "c1"), tool("beta", "c2"), tool("alpha", "c2"),
                                      tool("orphan", "c9")};
  ResponsesRequestOptions options;
  options.provider_options = json{{"tool_choice", "required"}};
  const auto body = convert(messages, tools, options);
  const auto& input = body["input"];
  ASSERT_EQ(input.size(), 6u);
  EXPECT_EQ(input[2]["call_id"], "c1");
  EXPECT_EQ(input[3], (json{{"role", "developer"},
                            {"tools", {{{"description", ""}, {"name", "alpha"}, {"parameters", {{"type", "object"}}}, {"type", "function"}}}},
                            {"type", "additional_tools"}}));
  EXPECT_EQ(input[4]["call_id"], "c2");
  // "alpha" was placed already; the second group adds only "beta".
  ASSERT_EQ(input[5]["tools"].size(), 1u);
  EXPECT_EQ(input[5]["tools"][0]["name"], "beta");
  ASSERT_EQ(body["tools"].size(), 2u);
  EXPECT_EQ(body["tools"][0]["name"], "base");
  EXPECT_EQ(body["tools"][1]["name"], "orphan");
  EXPECT_EQ(body["tool_choice"], "required");
}

TEST(ResponsesRequest, ToolChoiceStaysAutoWhenEveryToolIsLinked) {
  const std::vector<LlmMessage> messages{assistant_calls({{"c1", "function", "d", "{}", std::nullopt}}),
                                         tool_result("c1", "ok")};
  ResponsesRequestOptions options;
  options.provider_options = json{{"tool_choice", "required"}};
  const auto body = convert(messages, {tool("alpha", "c1")}, options);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body["tool_choice"], "auto");
  EXPECT_EQ(body["input"].back()["type"], "additional_tools");
}

TEST(ResponsesRequest, ConversionErrorsAndStripping) {
  LlmMessage tool_without_id = tool_result("", "x");
  LlmMessage assistant_image;
  assistant_image.role = "assistant";
  assistant_image.content_parts = {LlmContentPart::image_url("https://img.test/a.png")};
  LlmMessage empty_parts = llm_message_new("user", "");
  empty_parts.content_parts = {LlmContentPart::text("")};
  for (const auto& [message, expected] : std::vector<std::pair<LlmMessage, std::string_view>>{
           {tool_without_id, kToolMessageMissingIdMessage},
           {assistant_image, kAssistantImageMessage},
           {empty_parts, kEmptyMultimodalMessage}}) {
    auto body = convert_responses_request("m", {message}, {}, {});
    ASSERT_FALSE(body) << expected;
    EXPECT_EQ(body.error().message, expected);
  }

  json body{{"model", "m"}, {"instructions", "x"}, {"prompt_cache_key", "k"}, {"parallel_tool_calls", true}};
  strip_responses_optional_keys(body);
  EXPECT_EQ(body, (json{{"model", "m"}}));
  json untouched{{"model", "m"}};
  strip_responses_optional_keys(untouched);
  EXPECT_EQ(untouched, (json{{"model", "m"}}));
  json not_object = json::array();
  strip_responses_optional_keys(not_object);
  EXPECT_EQ(not_object, json::array());
}

}  // namespace responses_request_test
}  // namespace hadrel::llm
