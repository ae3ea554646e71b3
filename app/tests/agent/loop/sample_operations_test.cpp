#include <hadrel_lib/agent/loop/sample_operations.hpp>

#include <gtest/gtest.h>

#include <hadrel_lib/agent/run/goal_message.hpp>

namespace hadrel::app::agent_loop {
namespace sample_operations_test {

repos::MessageRecord act_ui_call(std::string arguments) {
  repos::MessageRecord message;
  message.role = "assistant";
  message.tool_calls = std::vector<repos::ToolCall>{{"c1", "act_ui", std::move(arguments), std::nullopt},
                                                    {"c2", "type_text", R"({"text":"<redacted:9>"})", std::nullopt}};
  return message;
}

TEST(StripRedactedUiInputs, RemovesMarkersOfNineBytesOrMoreAndNothingElse) {
  std::vector<repos::MessageRecord> messages{act_ui_call(
      R"({"actions":[{"op":"type","text":"<redacted:12 chars>","value":"<redacted","key":"<redacte",)"
      R"("keys":["ctrl","<redacted:3>"],"shortcut":"cmd+s"},"plain"],"target":"x"})")};
  messages.push_back(act_ui_call("not json"));
  strip_redacted_ui_inputs(messages);
  EXPECT_EQ((*messages[0].tool_calls)[0].arguments,
            R"({"actions":[{"op":"type","key":"<redacte","shortcut":"cmd+s"},"plain"],"target":"x"})");
  EXPECT_EQ((*messages[0].tool_calls)[1].arguments, R"({"text":"<redacted:9>"})");
  EXPECT_EQ((*messages[1].tool_calls)[0].arguments, "not json");
}

TEST(ToolArgumentOverrides, ReplaceTheArgumentsOfMatchingCalls) {
  std::vector<repos::MessageRecord> messages{act_ui_call("{}")};
  apply_tool_argument_overrides(messages, {{"c1", R"({"actions":[]})"}, {"zz", "{}"}});
  EXPECT_EQ((*messages[0].tool_calls)[0].arguments, R"({"actions":[]})");
  EXPECT_EQ((*messages[0].tool_calls)[1].arguments, R"({"text":"<redacted:9>"})");
}

TEST(OfficeFormatCommand, PptxStandardNeedsASecondWordAndANewKey) {
  OfficeFormatState state;
  note_office_format_command(state, "m1", "/pptx-standard");
  EXPECT_TRUE(state.formats.empty());
  note_office_format_command(state, "m2", "/pptx-standard 季度汇报");
  EXPECT_EQ(state.formats, std::vector<std::string>{"pptx"});
  note_office_format_command(state, "m2", "something else");
  EXPECT_EQ(state.formats, std::vector<std::string>{"pptx"});
  note_office_format_command(state, "m3", "something else");
  EXPECT_TRUE(state.formats.empty());
}

TEST(RecentKeys, AFullListDropsItsOldestKey) {
  RecentKeys keys;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(keys.remember("k" + std::to_string(i)));
  EXPECT_FALSE(keys.remember("k0"));
  EXPECT_TRUE(keys.remember("new"));
  EXPECT_FALSE(keys.remember("new"));
  EXPECT_TRUE(keys.remember("k0"));  // it left the list
}

TEST(MessageSources, RunErrorNeedsItsColon) {
  EXPECT_TRUE(agent_run::is_internal_message_source(std::string("run_error:quota")));
  EXPECT_FALSE(agent_run::is_internal_message_source(std::string("run_error")));
  EXPECT_FALSE(agent_run::is_internal_message_source(std::nullopt));
}

TEST(Attachments, NamesKindsAndImages) {
  const std::vector<repos::Attachment> list{{"C:\\Users\\a\\shot.PNG", "", "file", 1, std::nullopt},
                                            {"", "notes.txt", "text", 1, std::nullopt},
                                            {"", "", "image", 1, std::nullopt}};
  EXPECT_EQ(attachment_file_names(list), (std::vector<std::string>{"shot.PNG", "notes.txt"}));
  EXPECT_EQ(attachment_kinds(list), (std::vector<std::string>{"file", "text", "image"}));
  const auto images = collect_image_attachments(&list, nullptr, &list);
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(images[0], &list[0]);
  EXPECT_EQ(images[1], &list[2]);
}

TEST(TurnUserMessage, TheInputMessageElseTheNewestRealUserText) {
  std::vector<repos::MessageRecord> messages(4);
  messages[0] = {"m0", "s", "user", "first ask", {}, {}, {}, {}, {}, 1, {}, {}, "local", {}};
  messages[1] = {"m1", "s", "user", "  second ask  ", {}, {}, {}, {}, {}, 2, {}, {}, "channel", {}};
  messages[2] = {"m2", "s", "user", "keep going", {}, {}, {}, {}, {}, 3, {}, {}, "goal_continuation", {}};
  messages[3] = {"m3", "s", "assistant", "ok", {}, {}, {}, {}, {}, 4, {}, {}, {}, {}};
  EXPECT_EQ(turn_user_message(std::string("m0"), messages)->id, "m0");
  EXPECT_EQ(turn_user_message(std::string("m2"), messages)->id, "m1");
  EXPECT_EQ(turn_user_message(std::nullopt, messages)->id, "m1");
  const auto payload = user_prompt_payload(std::nullopt, messages, types::RunSource::local, "execute");
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->dump(),
            R"({"messageId":"m1","text":"second ask","source":"local","mode":"execute","messageSource":"channel"})");
  EXPECT_FALSE(user_prompt_payload(std::nullopt, {}, types::RunSource::local, "execute"));
  EXPECT_EQ(format_calendar_date(std::chrono::year{2026} / 3 / 7), "2026-03-07");
}

}  // namespace sample_operations_test
}  // namespace hadrel::app::agent_loop
