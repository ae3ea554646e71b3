#include <hadrel_agent_core/prompt/request_token_estimate.hpp>

#include <gtest/gtest.h>

#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_agent_core/prompt/request_message_json.hpp>

namespace hadrel::agent_core {
namespace {

// The estimate taken the long way: the request written out as compact JSON.
std::uint64_t estimate_of_written_request(const std::vector<llm::LlmMessage>& messages,
                                          const std::vector<llm::LlmToolDef>& tools) {
  nlohmann::json message_list = nlohmann::json::array();
  for (const auto& message : messages) message_list.push_back(*llm_message_json(message));
  nlohmann::json tool_list = nlohmann::json::array();
  for (const auto& tool : tools) tool_list.push_back(*tool_definition_json(tool));
  const nlohmann::json request = nlohmann::json::array({message_list, tool_list});
  return estimate_text_tokens(request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

llm::LlmMessage said(std::string role, std::optional<std::string> content) {
  llm::LlmMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

llm::LlmToolDef tool(std::string name, std::string description, nlohmann::json parameters) {
  llm::LlmToolDef t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.parameters = std::move(parameters);
  return t;
}

struct RequestCase {
  const char* what;
  std::vector<llm::LlmMessage> messages;
  std::vector<llm::LlmToolDef> tools;
};

std::vector<RequestCase> request_cases() {
  std::vector<RequestCase> cases;
  cases.push_back({"empty request", {}, {}});
  cases.push_back({"plain text", {said("system", "You are helpful."), said("user", "hello there")}, {}});
  cases.push_back({"no content", {said("assistant", std::nullopt)}, {}});
  cases.push_back({"CJK and kana", {said("user", "你好，世界。こんにちは、한국어 ＡＢＣ 𠀀")}, {}});
  cases.push_back({"escapes and controls",
                   {said("user", std::string("quote \" back \\ nl \n cr \r tab \t bs \b ff \f nul ") +
                                     std::string(1, '\0') + " bell \x07 unit \x1f del \x7f")},
                   {}});
  cases.push_back({"emoji and other non-ASCII", {said("user", "naïve café 😀 \xe2\x80\xa8 end")}, {}});
  cases.push_back({"invalid UTF-8",
                   {said("user", "bad \xff\xfe byte, cut \xe4\xbd, overlong \xc0\xaf, surrogate \xed\xa0\x80 end"),
                    said("user", "\xe4\xbd")},
                   {}});

  llm::LlmMessage calling = said("assistant", "");
  llm::LlmMessageToolCall first;
  first.id = "call_1";
  first.name = "think";
  first.arguments = R"({"thought":"plan \"a\"\n步骤"})";
  llm::LlmMessageToolCall second = first;
  second.id = "call_2";
  second.extras = nlohmann::json{{"signature", "sig"}, {"n", 1.5}, {"键", {1, -0.0, nullptr, true}}};
  calling.tool_calls = std::vector<llm::LlmMessageToolCall>{first, second};
  llm::LlmMessage answer = said("tool", "result\twith tab");
  answer.tool_call_id = "call_1";
  answer.is_error = false;
  llm::LlmMessage failed = said("tool", "失败");
  failed.tool_call_id = "call_2";
  failed.is_error = true;
  failed.extras = nlohmann::json::object();
  llm::LlmMessage no_calls = said("assistant", "x");
  no_calls.tool_calls = std::vector<llm::LlmMessageToolCall>{};
  cases.push_back({"tool calls, results and provider data", {calling, answer, failed, no_calls}, {}});

  llm::LlmMessage with_image = said("user", "look");
  with_image.content_parts.push_back(llm::LlmContentPart::image_url("data:image/png;base64,AAAA", "high"));
  llm::LlmMessage odd_extras = said("user", "y");
  odd_extras.extras = nlohmann::json{{"big", 18446744073709551615ULL}, {"neg", -42}, {"float", 1e300},
                                     {"empty", nlohmann::json::array()}, {"bad \xff key", "v\xff"}};
  cases.push_back({"image parts left out, odd provider data", {with_image, odd_extras}, {}});

  cases.push_back({"tools",
                   {said("user", "go")},
                   {tool("think", "Think out loud. 思考。",
                         nlohmann::json::parse(R"({"type":"object","properties":{"thought":{"type":"string",
                           "description":"the \"thought\"\n","maxLength":4096,"minimum":0.5}},"required":["thought"]})")),
                    tool("empty", "", nullptr), tool("nested", "n", {{"a", {{"b", {{"c", nlohmann::json::array({{}})}}}}}})}});
  return cases;
}

TEST(RequestTokenEstimate, EqualsTheEstimateOfTheWrittenRequest) {
  for (const auto& c : request_cases()) {
    EXPECT_EQ(estimate_request_tokens(c.messages, c.tools), estimate_of_written_request(c.messages, c.tools)) << c.what;
  }
}

TEST(RequestTokenEstimate, LongHistoryStaysEqual) {
  std::vector<llm::LlmMessage> history;
  for (int i = 0; i < 200; ++i) {
    history.push_back(said(i % 2 ? "assistant" : "user", "turn " + std::to_string(i) + (i % 3 ? " 中文" : " \"q\"")));
  }
  const std::uint64_t estimate = estimate_request_tokens(history, {});
  EXPECT_EQ(estimate, estimate_of_written_request(history, {}));
  EXPECT_GT(estimate, 1000u);
}

}  // namespace
}  // namespace hadrel::agent_core
