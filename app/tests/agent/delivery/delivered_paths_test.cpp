#include <gtest/gtest.h>

#include <hadrel_lib/agent/delivery/delivered_paths.hpp>

namespace hadrel::app::agent_delivery {
namespace delivered_paths_test {

TEST(DeliveredPaths, DriveLetterAndSeparatorsMakeOnePath) {
  EXPECT_EQ(delivered_path_key("  C:\\Out\\a.docx "), "c:/Out/a.docx");
  DeliveredPathList list;
  EXPECT_TRUE(list.add("C:\\Out/a.docx"));
  EXPECT_FALSE(list.add("c:/Out\\a.docx"));
  EXPECT_TRUE(list.add("c:/out/a.docx"));  // the rest of the path keeps its case
  EXPECT_EQ(list.paths(), (std::vector<std::string>{"C:\\Out/a.docx", "c:/out/a.docx"}));
}

TEST(DeliveredPaths, PlaceholdersExpandInOrderAndEmptyRootsStay) {
  const PlaceholderRoots roots{"/w", "/data", ""};
  EXPECT_EQ(expand_path_placeholders("<workspace>/outputs/r.docx", roots), "/w/outputs/r.docx");
  EXPECT_EQ(expand_path_placeholders("<app_data>/x <workspace>/y <workspace>/z", roots), "/data/x /w/y /w/z");
  EXPECT_EQ(expand_path_placeholders("<home>/a.pdf", roots), "<home>/a.pdf");
}

TEST(DeliveredPaths, ResolvedAgainstTheWorkspaceUnlessExcluded) {
  EXPECT_EQ(resolve_delivered_path("/w", "outputs\\a.docx", {}), "/w/outputs/a.docx");
  EXPECT_EQ(resolve_delivered_path("/w", "/abs/./b.pdf", {}), "/abs/b.pdf");
  EXPECT_EQ(resolve_delivered_path("/w", "outputs/a.docx", {"/w/outputs/a.docx"}), std::nullopt);
  EXPECT_EQ(required_target_locations("/w", "deck.pptx"),
            (std::vector<std::string>{"/w/deck.pptx", "/w/outputs/deck.pptx"}));
  EXPECT_EQ(required_target_locations("/w", "out/deck.pptx"), (std::vector<std::string>{"/w/out/deck.pptx"}));
}

TEST(DeliveredPaths, OnlyUtf8PathsBecomeText) {
  const std::vector<std::filesystem::path> paths{"/w/a.docx", std::string("/w/\xff.docx"), "/w/报告.pdf"};
  EXPECT_EQ(paths_as_text(paths), (std::vector<std::string>{"/w/a.docx", "/w/报告.pdf"}));
}

}  // namespace delivered_paths_test
}  // namespace hadrel::app::agent_delivery
