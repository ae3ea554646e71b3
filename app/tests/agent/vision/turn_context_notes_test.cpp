#include <gtest/gtest.h>

#include <fstream>

#include <hadrel_lib/agent/run/turn_context_notes.hpp>

namespace hadrel::app::agent_run {
namespace {

TEST(TurnContextNotes, SkillCatalogChange) {
  EXPECT_EQ(skill_catalog_change_note(7, {"a"}, {"b", "c"}),
            "[skill-catalog revision 7] 可用技能新增：b, c；可用技能移除：a。use_skill 的工具契约未变化。");
  EXPECT_EQ(skill_catalog_change_note(8, {"a"}, {}), "[skill-catalog revision 8] 可用技能移除：a。use_skill 的工具契约未变化。");
  EXPECT_EQ(skill_catalog_change_note(9, {"a"}, {"a"}), std::nullopt);
}

TEST(TurnContextNotes, TextsOfTheTurn) {
  EXPECT_TRUE(requests_speed("do it /short please"));
  EXPECT_FALSE(requests_speed("/shortcut"));
  EXPECT_EQ(todo_summary({}), "（尚未列出 TODO）");
  EXPECT_EQ(todo_summary({{"completed", "a"}, {"in_progress", "b"}, {"cancelled", "c"}, {"pending", "d"}}),
            "[已完成] a\n[进行中] b\n[已取消] c\n[ 待办 ] d");
  EXPECT_EQ(running_subagents_text({}), std::nullopt);
  EXPECT_EQ(running_subagents_text({{"sa1", "explore", "find files", 12}}),
            "活跃后台子代理（完成后汇报会以消息回到会话，不要原地空等）：\n- sa1 [explore]：find files（已运行 12 秒）");
  EXPECT_EQ(deliverable_size_text(1023), "1023B");
  EXPECT_EQ(deliverable_size_text(1536), "1.5KB");
  EXPECT_EQ(deliverable_size_text(2 * 1024 * 1024), "2.0MB");
}

TEST(TurnContextNotes, WorkspaceSnapshotListsTwentyNewestFirst) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "snapshot-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  EXPECT_EQ(workspace_snapshot_text(dir), "【工作空间快照】\n当前工作目录是空的。所有写工具的相对路径都会落在这里。");
  const auto base = std::filesystem::file_time_type::clock::now();
  for (int i = 0; i < 22; ++i) {
    const auto file = dir / ("f" + std::to_string(i));
    std::ofstream(file) << i;
    std::filesystem::last_write_time(file, base + std::chrono::seconds(i));
  }
  std::ofstream(dir / "~$lock.docx") << "x";
  const auto text = workspace_snapshot_text(dir);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("【工作空间快照（最近 20 项，按修改时间倒序）】\n- f21  (file)\n- f20  (file)\n"));
  EXPECT_EQ(text->find("f1  "), std::string::npos);
  EXPECT_EQ(text->find("~$lock"), std::string::npos);
  EXPECT_TRUE(text->ends_with("- f2  (file)\n相对路径都基于工作目录解析；要找已有文件用上面的名字而不是凭空猜。"));
  EXPECT_EQ(workspace_snapshot_text(dir / "missing"), std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hadrel::app::agent_run
