#include <hadrel_lib/agent/run/tool_call_classification.hpp>
#include <hadrel_lib/agent/run/tool_exec.hpp>

#include <gtest/gtest.h>

#include "agent_run_fakes.hpp"

namespace hadrel::app::agent_run {
namespace tool_call_classification_test {

using nlohmann::json;
using agent_run_fakes::FakeTool;

TEST(ToolActivity, LabelsAndSets) {
  EXPECT_EQ(activity_label("finish"), "finalizing");
  EXPECT_EQ(activity_label("finish_up"), "executing");
  EXPECT_EQ(activity_label("read_file"), "verifying");
  EXPECT_EQ(activity_label("office_export_pdf"), "generating");
  EXPECT_EQ(activity_label("update_todos"), "planning");
  EXPECT_EQ(activity_label("ask_user"), "waiting_user");
  EXPECT_TRUE(is_effectful("manage_automation"));
  EXPECT_FALSE(is_effectful("update_todos"));
  EXPECT_TRUE(is_bookkeeping("todo_write"));
  EXPECT_TRUE(is_media_kind("audio"));
  EXPECT_TRUE(is_control_tool("use_skill"));
  EXPECT_FALSE(is_orchestration_tool("use_skill"));
}

TEST(ToolLookup, AliasesAnswerToFileConvert) {
  tools_core::ToolRegistry registry({FakeTool::make("file_convert"), FakeTool::make("read_file")});
  EXPECT_EQ(find_tool(registry, "doc_to_images")->definition().name, "file_convert");
  EXPECT_EQ(find_tool(registry, "office_export_pdf")->definition().name, "file_convert");
  EXPECT_EQ(find_tool(registry, "read_file")->definition().name, "read_file");
  EXPECT_EQ(find_tool(registry, "Read_file"), nullptr);
}

repos::ToolHookRule rule(std::string event, std::string pattern, std::string action,
                         std::optional<std::string> contains = std::nullopt) {
  repos::ToolHookRule r;
  r.id = pattern + action;
  r.event = std::move(event);
  r.tool_pattern = std::move(pattern);
  r.action = std::move(action);
  r.contains = std::move(contains);
  return r;
}

TEST(ToolHookRules, DenyWinsOverEarlierNotice) {
  std::vector<repos::ToolHookRule> rules = {rule("before", "write_*", "notice"), rule("before", "*", "deny", "secret")};
  EXPECT_EQ(match_tool_hook(rules, "before", "write_file", R"({"path":"secret.txt"})")->decision, "deny");
  EXPECT_EQ(match_tool_hook(rules, "before", "write_file", R"({"path":"a.txt"})")->decision, "notice");
  EXPECT_FALSE(match_tool_hook(rules, "after", "write_file", "x"));
  rules[0].enabled = false;
  EXPECT_FALSE(match_tool_hook(rules, "before", "write_file", "{}"));
}

TEST(ParallelEligibility, OnlyStructuredReadOnlyParallelSafeCalls) {
  auto reader = FakeTool::make("read_file", true, false, true);
  auto unsafe_reader = FakeTool::make("list_dir", true, false, false);
  auto writer = FakeTool::make("write_file", false, false, true);
  tools_core::ToolRegistry registry({reader, unsafe_reader, writer, FakeTool::make("think", true, false, true)});
  std::vector<repos::ToolHookRule> none;
  EXPECT_TRUE(parallel_eligible(registry, none, {"call_1", "read_file", "{}", {}}));
  EXPECT_FALSE(parallel_eligible(registry, none, {"txt_1", "read_file", "{}", {}}));
  EXPECT_FALSE(parallel_eligible(registry, none, {"call_2", "list_dir", "{}", {}}));
  EXPECT_FALSE(parallel_eligible(registry, none, {"call_3", "write_file", "{}", {}}));
  EXPECT_FALSE(parallel_eligible(registry, none, {"call_4", "think", "{}", {}}));
  EXPECT_FALSE(parallel_eligible(registry, none, {"call_5", "missing", "{}", {}}));
  EXPECT_FALSE(parallel_eligible(registry, {rule("after", "read_file", "notice")}, {"call_6", "read_file", "{}", {}}));
  EXPECT_FALSE(parallel_eligible(registry, {rule("before", "read_*", "notice", "etc")},
                                 {"call_7", "read_file", R"({"path":"/etc/x"})", {}}));
}

TEST(ArgumentPreview, LimitsAndRedactions) {
  const std::string exact(kArgumentPreviewLimit, 'x');
  EXPECT_EQ(argument_preview("run_command", exact), exact);
  EXPECT_EQ(argument_preview("run_command", exact + "x"), R"({"summary":"参数过长，已省略（8193 字节）"})");

  EXPECT_EQ(argument_preview("act_ui", R"({"actions":[{"text":"密码12","value":7,"keys":"cmd+v","x":1}]})"),
            R"({"actions":[{"text":"<redacted input: 4 chars>","value":"<redacted input>","keys":"<redacted keyboard input>","x":1}]})");
  EXPECT_EQ(argument_preview("write_file", R"({"path":"a.md","content":"héllo"})"),
            R"({"path":"a.md","content":"<正在生成的文件内容：5 字符>","contentBytes":6,"contentChars":5})");

  json big = {{"path", "out.txt"}, {"mode", "w"}, {"blob", std::string(9000, 'b')}};
  EXPECT_EQ(argument_preview("other", big.dump()),
            R"({"summary":"参数过长，已省略（9039 字节）","keys":["blob","mode","path"],"path":"out.txt","mode":"w"})");
}

TEST(NoteLists, BoundedAndUnique) {
  std::vector<std::string> notes;
  for (int i = 0; i < 9; ++i) add_note(notes, std::to_string(i));
  EXPECT_EQ(notes.size(), 8u);
  EXPECT_EQ(notes.back(), "7");
  std::vector<std::string> cut;
  add_note(cut, std::string(301, 'a'));
  EXPECT_EQ(cut[0].size(), 300u);
  std::vector<std::string> unique;
  add_unique(unique, "a");
  add_unique(unique, "a");
  add_unique(unique, "");
  EXPECT_EQ(unique, std::vector<std::string>{"a"});
}

TEST(ToolContextClone, SharesServicesWithItsOwnCallId) {
  tools_core::ToolContext base;
  base.run_id = "r1";
  base.session_id = "s1";
  auto first = clone_tool_context(base, "call_1");
  auto second = clone_tool_context(base, "call_2");
  EXPECT_EQ(first.tool_call_id, "call_1");
  EXPECT_EQ(second.tool_call_id, "call_2");
  EXPECT_EQ(first.run_id, second.run_id);
  EXPECT_EQ(first.events, second.events);
  base.cancellation.cancel();
  EXPECT_TRUE(first.cancellation.is_cancelled());
}

}  // namespace tool_call_classification_test
}  // namespace hadrel::app::agent_run
