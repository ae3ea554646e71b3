#include <hadrel_lib/agent/context/situation_block.hpp>

#include <gtest/gtest.h>

namespace hadrel::app::agent_context {
namespace situation_block_test {

repos::MessageRecord user(std::string text) {
  repos::MessageRecord m;
  m.role = "user";
  m.content = std::move(text);
  return m;
}

repos::MessageRecord assistant(std::string text) {
  repos::MessageRecord m;
  m.role = "assistant";
  m.content = std::move(text);
  return m;
}

TEST(HostLanguage, TagsAndTheirLanguage) {
  struct Case {
    std::string value;
    std::string tag;
    std::uint8_t index;
  };
  const std::vector<Case> cases = {
      {"zh_TW", "zh_TW", 1}, {"en-US", "en-US", 2},        {"", "und", 0},       {"ja-JP.UTF-8", "ja-JP", 4},
      {"ko", "ko", 5},       {"es_MX", "es_MX", 3},        {"zh-Hans", "zh-Hans", 0}, {"cht", "cht", 1},
      {"en-AU", "en-AU", 0}, {"@x", "und", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_language_tag(c.value), c.tag) << c.value;
    EXPECT_EQ(situation_language_index(host_language_tag(c.value)), c.index) << c.value;
  }
  EXPECT_EQ(host_language_tag(std::string(30, 'a')), std::string(24, 'a'));
}

TEST(RecentWording, LastFourUserMessagesClipped) {
  std::vector<repos::MessageRecord> history;
  for (int i = 1; i <= 6; ++i) {
    history.push_back(user("ask " + std::to_string(i)));
    history.push_back(assistant("answer " + std::to_string(i)));
  }
  EXPECT_EQ(recent_user_wording(history), (std::vector<std::string>{"ask 3", "ask 4", "ask 5", "ask 6"}));

  const std::string long_text = std::string(100, 'x') + std::string(100, 'y');
  const auto clipped = recent_user_wording({user("  " + long_text + "  ")});
  ASSERT_EQ(clipped.size(), 1u);
  EXPECT_EQ(clipped[0], long_text.substr(0, 159) + "…");
  EXPECT_EQ(clip_message_line("line one\nline two\r\nthree"), "line one line two three");
  EXPECT_EQ(clip_message_line(std::string(160, 'z')), std::string(160, 'z'));
}

TEST(PreviousTurn, CancelledOtherStatusesAndOfficeWork) {
  EXPECT_EQ(previous_turn_note("CANCELLED", true, true),
            "用户已取消上一轮。只处理本条用户消息；不要继续上一轮未完成的工具、页面或发布流程。");
  EXPECT_EQ(previous_turn_note("FAILED", true, false), "未正常收口（FAILED）");
  EXPECT_EQ(previous_turn_note(std::nullopt, true, true), "已开始办公工作，outputs/ 仍无交付文件");
  EXPECT_EQ(previous_turn_note(std::nullopt, false, true), std::nullopt);
  EXPECT_EQ(previous_turn_note(std::nullopt, true, false), std::nullopt);
}

TEST(SituationBlock, LinesInOrderInTheTagsLanguage) {
  SituationInput input;
  input.host_language_tag = "zh-CN";
  input.recent_user_wording = {"做一份报告", "加上图表"};
  input.output_files = {"a.docx", "b.xlsx"};
  input.loaded_skills = {"office-docx"};
  input.previous_turn_note = "用户已取消上一轮。只处理本条用户消息；不要继续上一轮未完成的工具、页面或发布流程。";
  input.write_observed = true;
  const std::string block = render_situation_block(input);
  EXPECT_EQ(block,
            "<situation>\n"
            "请综合整段对话、下列事实和工作区判断用户要什么；不要只根据最后一句字面意思下结论。\n"
            "语言契约：所有面向用户的过程说明、思考摘要、提问和最终答复，必须使用最近一条真正用户消息的主要自然语言；"
            "用户明确指定其他语言时服从指定语言。只有该消息全是路径、代码、数字或无法判断时，才回落宿主界面语言标签 "
            "`zh-CN`。不得因 system、技能、工具 schema、命令、代码或历史消息为英文而切换语言。\n"
            "字面约束：用户要求把引号内文字写入或替换到产物时必须逐字保留；需要解释时另起段落，不在原句中扩写。\n"
            "最近用户原话：\n"
            "1. 做一份报告\n"
            "2. 加上图表\n"
            "- outputs/ 已有：a.docx、b.xlsx\n"
            "- 工作区内已有文件可直接改或另存；不要先问「沿用还是重做」。\n"
            "- 本会话已加载技能：office-docx\n"
            "- 上轮：用户已取消上一轮。只处理本条用户消息；不要继续上一轮未完成的工具、页面或发布流程。\n"
            "- 本 run 已观察到写盘\n"
            "</situation>");
}

TEST(SituationBlock, EmptyRunInEnglishAndTheOtherLanguages) {
  SituationInput input;
  input.host_language_tag = "en-US";
  const std::string block = render_situation_block(input);
  EXPECT_NE(block.find("fall back to the host UI language tag `en-US`"), std::string::npos) << block;
  EXPECT_NE(block.find("- outputs/: no deliverable file yet\n</situation>"), std::string::npos) << block;
  EXPECT_EQ(block.find("Recent user wording:"), std::string::npos);

  input.output_files = {"a.pdf", "b.pdf"};
  const std::vector<std::pair<std::string, std::string>> separated = {
      {"zh_TW", "a.pdf、b.pdf"}, {"es", "a.pdf, b.pdf"}, {"ja", "a.pdf、b.pdf"}, {"ko", "a.pdf, b.pdf"}};
  for (const auto& [tag, list] : separated) {
    input.host_language_tag = tag;
    const std::string text = render_situation_block(input);
    EXPECT_NE(text.find(list), std::string::npos) << tag << ": " << text;
    EXPECT_NE(text.find("`" + tag + "`"), std::string::npos) << tag;
  }
  input.host_language_tag = "es";
  EXPECT_EQ(render_situation_block(input).find("<situation>\nLee toda la conversación"), 0u);
}

}  // namespace situation_block_test
}  // namespace hadrel::app::agent_context
