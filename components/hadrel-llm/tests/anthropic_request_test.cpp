#include <gtest/gtest.h>

#include <hadrel_llm/anthropic_request.hpp>
#include <hadrel_llm/request_helpers.hpp>

namespace hadrel::llm {
namespace {

using nlohmann::json;

Provider anthropic_test_provider(std::string model = "claude-sonnet-4-5-20250929") {
  Provider p;
  p.id = "p1";
  p.base_url = "https://llm.example.test/v1/";
  p.model = std::move(model);
  p.api_key = "key-123";
  return p;
}

LlmMessage anthropic_assistant_turn(std::vector<LlmMessageToolCall> calls, std::string text = "") {
  LlmMessage m = llm_message_new("assistant", std::move(text));
  m.tool_calls = std::move(calls);
  return m;
}

LlmMessage anthropic_tool_result(std::string id, std::string text) {
  LlmMessage m = llm_message_new("tool", std::move(text));
  m.tool_call_id = std::move(id);
  return m;
}

TEST(AnthropicRequest, FullBodyWithSystemToolsAndMergedResults) {
  std::vector<LlmMessage> messages = {
      llm_message_new("system", "be brief"),
      llm_message_new("user", "hi"),
      anthropic_assistant_turn({{"c1", "function", "read", R"({"p":1})", std::nullopt}, {"c2", "function", "ls", "", std::nullopt}}),
      anthropic_tool_result("c1", "r1"),
      anthropic_tool_result("c2", "r2"),
      llm_message_new("user", "next"),
  };
  messages[4].is_error = true;
  const std::vector<LlmToolDef> tools = {{"function", "read", "", json{{"type", "object"}}, std::nullopt}};
  auto body = anthropic_messages_request(anthropic_test_provider(), messages, tools, std::nullopt);
  ASSERT_TRUE(body) << body.error().message;
  const json expected = json::parse(R"({
    "max_tokens": 8192, "model": "claude-sonnet-4-5-20250929", "stream": true,
    "system": [{"type":"text","text":"be brief"}],
    "tool_choice": {"type":"auto"},
    "tools": [{"name":"read","description":"","input_schema":{"type":"object"}}],
    "messages": [
      {"role":"user","content":[{"type":"text","text":"hi"}]},
      {"role":"assistant","content":[
        {"type":"tool_use","id":"c1","name":"read","input":{"p":1}},
        {"type":"tool_use","id":"c2","name":"ls","input":{}}]},
      {"role":"user","content":[
        {"type":"tool_result","tool_use_id":"c1","content":[{"type":"text","text":"r1"}],"is_error":false},
        {"type":"tool_result","tool_use_id":"c2","content":[{"type":"text","text":"r2"}],"is_error":true},
        {"type":"text","text":"next"}]}
    ]})");
  EXPECT_EQ(*body, expected);
}

TEST(AnthropicRequest, HistoryErrors) {
  struct Case {
    std::vector<LlmMessage> messages;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{llm_message_new("user", "a"), anthropic_assistant_turn({{"c1", "function", "f", "{}", std::nullopt}}), llm_message_new("user", "b")},
       "Anthropic 历史工具调用缺少结果，不能跨回合转换"},
      {{llm_message_new("user", "a"), anthropic_assistant_turn({{"c1", "function", "f", "{}", std::nullopt}})},
       "Anthropic 历史工具调用缺少结果"},
      {{anthropic_tool_result("zz", "r")}, "Anthropic 工具结果没有对应的 tool_use"},
      {{llm_message_new("tool", "r")}, "tool 消息缺少 tool_call_id"},
      {{llm_message_new("robot", "r")}, "Anthropic 不支持的消息角色"},
      {{anthropic_assistant_turn({{"", "function", "f", "{}", std::nullopt}})}, "Anthropic 工具调用 ID 为空或重复"},
  };
  for (const auto& c : cases) {
    auto body = anthropic_messages_request(anthropic_test_provider(), c.messages, {}, std::nullopt);
    ASSERT_FALSE(body) << c.message;
    EXPECT_EQ(body.error().message, c.message);
    EXPECT_FALSE(body.error().status.has_value());
  }
}

TEST(AnthropicRequest, EmptyAssistantTurnIsDroppedAndUsersMerge) {
  const std::vector<LlmMessage> messages = {llm_message_new("user", "a"), llm_message_new("assistant", ""),
                                            llm_message_new("user", "b")};
  auto body = anthropic_messages_request(anthropic_test_provider(), messages, {}, std::nullopt);
  ASSERT_TRUE(body);
  ASSERT_EQ((*body)["messages"].size(), 1u);
  EXPECT_EQ((*body)["messages"][0]["content"].size(), 2u);
}

TEST(AnthropicRequest, Images) {
  struct Case {
    std::string url;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"data:image/png;base64,AAAA", std::nullopt},
      {"https://img.example.test/a.png", std::nullopt},
      {"data:image/svg+xml;base64,AAAA", "Anthropic 图片需要 PNG/JPEG/GIF/WebP base64 数据"},
      {"data:image/png;base64", "图片 data URL 无效"},
      {"ftp://img.example.test/a.png", "图片 URL 必须为 HTTP(S)"},
      {"not a url", "图片 URL 无效"},
  };
  for (const auto& c : cases) {
    LlmMessage m = llm_message_new("user", "look");
    m.content_parts.push_back(LlmContentPart::image_url(c.url, "high"));
    auto blocks = anthropic_content_blocks(m);
    if (c.error) {
      ASSERT_FALSE(blocks) << c.url;
      EXPECT_EQ(blocks.error().message, *c.error);
    } else {
      ASSERT_TRUE(blocks) << c.url;
      ASSERT_EQ(blocks->size(), 2u);
      EXPECT_EQ((*blocks)[1]["type"], "image");
    }
  }
}

TEST(AnthropicRequest, BadToolArgumentsAreIncompleteToolCalls) {
  const std::vector<LlmMessage> messages = {anthropic_assistant_turn({{"c1", "function", "f", "[1]", std::nullopt}}),
                                            anthropic_tool_result("c1", "r")};
  auto body = anthropic_messages_request(anthropic_test_provider(), messages, {}, std::nullopt);
  // History repair may quarantine the call; when it does not, the builder refuses it.
  if (!body) {
    EXPECT_EQ(body.error().message, "工具参数不是 JSON 对象");
    EXPECT_EQ((*body.error().details)["code"], "tool_arguments_incomplete");
  } else {
    EXPECT_EQ(body->dump().find("\"tool_use\""), std::string::npos);
  }
}

TEST(AnthropicRequest, OutputLimitsSamplingAndThinking) {
  const auto build = [](const Provider& p, json options) {
    auto body = anthropic_messages_request(p, {llm_message_new("user", "q")}, {}, options);
    EXPECT_TRUE(body) << (body ? "" : body.error().message);
    return body ? *body : json();
  };
  const Provider p = anthropic_test_provider();
  EXPECT_EQ(build(p, json{{"max_tokens", 0}})["max_tokens"], 1);
  EXPECT_EQ(build(p, json{{"max_tokens", 500000}})["max_tokens"], 128000);
  const json sampling = build(p, json{{"temperature", 1.5}, {"top_p", 0.5}});
  EXPECT_EQ(sampling["temperature"], 1.0);
  EXPECT_FALSE(sampling.contains("top_p"));

  const json manual = build(p, json{{"max_tokens", 16000}, {"reasoning", {{"effort", "high"}}}, {"temperature", 0.2}});
  EXPECT_EQ(manual["thinking"], (json{{"type", "enabled"}, {"budget_tokens", 8000}}));
  EXPECT_FALSE(manual.contains("temperature"));
  EXPECT_EQ(build(p, json{{"max_tokens", 1500}, {"reasoning", {{"effort", "high"}}}})["thinking"]["budget_tokens"], 1024);
  auto refused = anthropic_messages_request(p, {llm_message_new("user", "q")}, {},
                                            json{{"max_tokens", 1000}, {"reasoning", {{"effort", "high"}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Anthropic 手动思考需要 max_tokens 大于 1024");

  const json adaptive = build(anthropic_test_provider("other-model"), json{{"reasoning", {{"effort", "high"}}}});
  EXPECT_EQ(adaptive["thinking"], (json{{"type", "adaptive"}}));
  EXPECT_EQ(adaptive["output_config"], (json{{"effort", "high"}}));
  EXPECT_EQ(build(p, json{{"reasoning", {{"effort", "none"}}}, {"temperature", 0.3}})["thinking"], (json{{"type", "disabled"}}));
  const json medium = build(p, json{{"thinking", {{"type", "enabled"}}}, {"max_tokens", 4096}});
  EXPECT_EQ(medium["thinking"], (json{{"type", "enabled"}, {"budget_tokens", 2048}}));
  const json copied = build(anthropic_test_provider("x"), json{{"thinking", {{"type", "enabled"}, {"budget_tokens", 3000}}}});
  EXPECT_EQ(copied["thinking"]["budget_tokens"], 3000);
}

TEST(AnthropicRequest, StoredTurnReplaysThinkingUntilTextIsEdited) {
  const Provider p = anthropic_test_provider();
  const std::string scope = anthropic_replay_scope(p);
  EXPECT_EQ(scope, "https://llm.example.test/v1|claude-sonnet-4-5-20250929");
  const json thinking = {{"type", "thinking"}, {"thinking", "hmm"}, {"signature", "sig"}};
  LlmMessage turn = anthropic_assistant_turn({{"c1", "function", "f", "{}", std::nullopt}}, "answer");
  turn.extras = json{{"protocol", "anthropic"},
                     {"scope", scope},
                     {"blocks", json::array({thinking, {{"type", "text"}, {"text", "answer"}}, {{"type", "tool_use"}, {"id", "c1"}}})}};
  const auto send = [&](const LlmMessage& m) {
    auto body = anthropic_messages_request(p, {llm_message_new("user", "q"), m, anthropic_tool_result("c1", "r")}, {}, std::nullopt);
    EXPECT_TRUE(body);
    return (*body)["messages"][1]["content"];
  };
  const json replayed = send(turn);
  ASSERT_EQ(replayed.size(), 3u);
  EXPECT_EQ(replayed[0], thinking);
  EXPECT_EQ(replayed[2]["input"], json::object());

  LlmMessage edited = turn;
  edited.content = "edited";
  EXPECT_EQ(send(edited).size(), 2u);
  edited.extras = set_anthropic_projected_text(edited.extras, "edited");
  EXPECT_EQ(send(edited).size(), 3u);

  // Thinking carried on the first tool call is put first when the message has no extras.
  LlmMessage via_call = anthropic_assistant_turn({{"c1", "function", "f", "{}", json{{"scope", scope}, {"anthropicThinking", json::array({thinking})}}}});
  const json prepended = send(via_call);
  EXPECT_EQ(prepended[0], thinking);
}

TEST(RequestHelpers, ToolSchemaFixUp) {
  const json schema = {{"anyOf", json::array({json{{"properties", json::object()}}, json{{"type", "string"}},
                                              json{{"properties", json::object()}, {"items", json::object()}}})}};
  const json fixed = normalize_tool_input_schema(schema);
  EXPECT_EQ(fixed["anyOf"][0]["type"], "object");
  EXPECT_FALSE(fixed["anyOf"][2].contains("type"));
  EXPECT_EQ(normalize_tool_input_schema(json(3)), json(3));
}

TEST(RequestHelpers, AuthHeaders) {
  struct Case {
    std::optional<std::string> preset_id;
    std::string key;
    types::ApiStyle protocol;
    HeaderList expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "k", types::ApiStyle::anthropic, {{"anthropic-version", "2023-06-01"}, {"x-api-key", "k"}}},
      {std::string("anthropic"), "k", types::ApiStyle::anthropic, {{"anthropic-version", "2023-06-01"}, {"Authorization", "Bearer k"}}},
      {std::nullopt, "sk-ant-oat01-x", types::ApiStyle::anthropic,
       {{"anthropic-version", "2023-06-01"}, {"Authorization", "Bearer sk-ant-oat01-x"}}},
      {std::nullopt, "k", types::ApiStyle::chat, {{"Authorization", "Bearer k"}}},
      {std::nullopt, "__KEYRING__", types::ApiStyle::chat, {}},
      {std::nullopt, " ", types::ApiStyle::anthropic, {{"anthropic-version", "2023-06-01"}}},
  };
  for (const auto& c : cases) {
    Provider p = anthropic_test_provider();
    p.preset_id = c.preset_id;
    p.api_key = c.key;
    HeaderList headers;
    apply_provider_auth_headers(headers, p, c.protocol);
    EXPECT_EQ(headers, c.expected) << c.key;
  }
  Provider brantle = anthropic_test_provider();
  brantle.id = "brantle";
  HeaderList none;
  apply_provider_auth_headers(none, brantle, types::ApiStyle::anthropic);
  EXPECT_TRUE(none.empty());
}

TEST(RequestHelpers, ExtraHeadersAndContentItems) {
  HttpRequest request;
  request.url = "https://llm.example.test/v1/messages";
  apply_request_extra_headers(request, {{"X-One", "1"}, {"Idempotency-Key", "k"}});
  EXPECT_EQ(request.headers, (HeaderList{{"X-One", "1"}, {"Idempotency-Key", "k"}}));
  EXPECT_FALSE(request.build_error);
  apply_request_extra_headers(request, {{"Bad Name", "v"}});
  EXPECT_TRUE(request.build_error);
  HttpRequest service;
  service.url = "https://api.tolvane.app/velmora/v1/responses";
  apply_request_extra_headers(service, {});
  EXPECT_EQ(service.headers.back(), (std::pair<std::string, std::string>{"x-t-source", "llm"}));

  LlmMessage m = llm_message_new("user", "");
  m.content_parts = {LlmContentPart::text(""), LlmContentPart::text("t"), LlmContentPart::image_url("u")};
  const auto items = message_content_items(m);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].text, "t");
  EXPECT_TRUE(items[1].is_image);
}

}  // namespace
}  // namespace hadrel::llm
