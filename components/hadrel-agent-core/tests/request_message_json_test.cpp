#include <gtest/gtest.h>

#include <hadrel_agent_core/prompt/request_message_json.hpp>

namespace hadrel::agent_core {
namespace request_message_json_test {

TEST(LlmMessageJson, PresenceRules) {
  llm::LlmMessage user;
  user.role = "user";
  user.content = "hi";
  EXPECT_EQ(llm_message_json(user)->dump(), R"({"content":"hi","role":"user"})");

  llm::LlmMessage assistant;
  assistant.role = "assistant";
  assistant.tool_calls = std::vector<llm::LlmMessageToolCall>{{"c1", "function", "grep", "{\"q\":", std::nullopt}};
  EXPECT_EQ(llm_message_json(assistant)->dump(),
            R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{\"q\":","name":"grep"},"id":"c1","type":"function"}]})");

  llm::LlmMessage empty_calls;
  empty_calls.role = "assistant";
  empty_calls.tool_calls = std::vector<llm::LlmMessageToolCall>{};
  EXPECT_EQ(llm_message_json(empty_calls)->dump(), R"({"role":"assistant","tool_calls":[]})");

  llm::LlmMessage tool;
  tool.role = "tool";
  tool.content = "out";
  tool.tool_call_id = "c1";
  tool.is_error = false;
  tool.extras = nlohmann::json{{"k", 1}};
  tool.content_parts.push_back(llm::LlmContentPart::text("ignored here"));
  EXPECT_EQ(llm_message_json(tool)->dump(),
            R"({"content":"out","provider_data":{"k":1},"role":"tool","tool_call_id":"c1","tool_is_error":false})");
}

TEST(LlmMessageJson, ToolCallProviderData) {
  llm::LlmMessage assistant;
  assistant.role = "assistant";
  assistant.tool_calls =
      std::vector<llm::LlmMessageToolCall>{{"c1", "function", "grep", "{}", nlohmann::json{{"sig", "s"}}}};
  EXPECT_EQ((*llm_message_json(assistant))["tool_calls"][0]["provider_data"], (nlohmann::json{{"sig", "s"}}));
}

TEST(ContentPartsJson, TextAndUrlParts) {
  const std::vector<llm::LlmContentPart> parts = {llm::LlmContentPart::text("t"),
                                                  llm::LlmContentPart::image_url("https://x/y.png"),
                                                  llm::LlmContentPart::image_url("data:,", std::string("low"))};
  EXPECT_EQ(content_parts_json(parts)->dump(),
            R"([{"text":"t","type":"text"},{"image_url":{"url":"https://x/y.png"},"type":"image_url"},)"
            R"({"image_url":{"detail":"low","url":"data:,"},"type":"image_url"}])");
}

TEST(ToolDefinitionJson, TypeAndFunctionOnly) {
  llm::LlmToolDef tool;
  tool.name = "read_file";
  tool.description = "Read";
  tool.parameters = nlohmann::json{{"type", "object"}};
  tool.link_id = "not written";
  EXPECT_EQ(tool_definition_json(tool)->dump(),
            R"({"function":{"description":"Read","name":"read_file","parameters":{"type":"object"}},"type":"function"})");
}

}  // namespace request_message_json_test
}  // namespace hadrel::agent_core
