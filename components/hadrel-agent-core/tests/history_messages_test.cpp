#include <gtest/gtest.h>

#include <hadrel_agent_core/context/history_messages.hpp>

namespace hadrel::agent_core {
namespace history_messages_test {

TEST(ToolResultMessage, RoleContentAndCallIdOnly) {
  const auto message = tool_result_message("call-1", "output");
  EXPECT_EQ(message.role, "tool");
  EXPECT_EQ(message.content, "output");
  EXPECT_EQ(message.tool_call_id, "call-1");
  EXPECT_FALSE(message.tool_calls);
  EXPECT_FALSE(message.extras);
  EXPECT_FALSE(message.is_error);
  EXPECT_TRUE(message.content_parts.empty());
}

TEST(StartsWithInternalContextBlock, LeadingWhiteSpaceAndAsciiCase) {
  const std::string upper = "\n<HADREL_INTERNAL_CONTEXT SOURCE=\"DYNAMIC\">\nx\n</hadrel_internal_context>";
  EXPECT_TRUE(starts_with_internal_context_block(upper, "dynamic"));
  EXPECT_FALSE(starts_with_internal_context_block(upper, "world_state"));
  EXPECT_TRUE(starts_with_internal_context_block("\u3000 <hadrel_internal_context source=\"Dynamic\">", "dynamic"));
  EXPECT_FALSE(starts_with_internal_context_block("words <hadrel_internal_context source=\"dynamic\">", "dynamic"));
  EXPECT_FALSE(starts_with_internal_context_block("<hadrel_internal_context source=\"dyn", "dynamic"));
  // A tag of a non-ASCII source must end on a character boundary of the text.
  EXPECT_TRUE(starts_with_internal_context_block("<hadrel_internal_context source=\"é\">", "é"));
}

TEST(AttachmentsJson, OriginalPathOnlyWhenSet) {
  repos::Attachment plain{"/a.txt", "a.txt", "text", 12, std::nullopt};
  repos::Attachment moved{"/b.txt", "b.txt", "text", 3, std::string("/orig/b.txt")};
  const auto json = attachments_json({plain, moved});
  ASSERT_TRUE(json);
  EXPECT_EQ(json->dump(), R"([{"path":"/a.txt","name":"a.txt","kind":"text","size":12},)"
                          R"({"path":"/b.txt","name":"b.txt","kind":"text","size":3,"originalPath":"/orig/b.txt"}])");
  EXPECT_EQ(attachments_json({})->dump(), "[]");
}

TEST(ToolCallsJson, ArgumentsStayAStringAndProviderDataComesFirst) {
  repos::ToolCall plain{"c1", "read_file", R"({"path":"a"})", std::nullopt};
  repos::ToolCall tagged{"c2", "grep", "{bad", nlohmann::json{{"sig", "x"}}};
  const auto json = tool_calls_json({plain, tagged});
  ASSERT_TRUE(json);
  EXPECT_EQ(json->dump(), R"([{"id":"c1","name":"read_file","arguments":"{\"path\":\"a\"}"},)"
                          R"({"providerData":{"sig":"x"},"id":"c2","name":"grep","arguments":"{bad"}])");
  EXPECT_EQ(tool_calls_json({})->dump(), "[]");
}

}  // namespace history_messages_test
}  // namespace hadrel::agent_core
