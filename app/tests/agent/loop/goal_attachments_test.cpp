#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <hadrel_lib/agent/loop/goal_attachments.hpp>
#include <hadrel_util/ids.hpp>

namespace hadrel::app::agent_loop {
namespace goal_attachments_test {

namespace fs = std::filesystem;

repos::MessageRecord message(std::string id, std::string role, std::optional<std::string> source = std::nullopt,
                             std::vector<repos::Attachment> attachments = {}) {
  repos::MessageRecord m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.content = "do " + m.id;
  m.source = std::move(source);
  if (!attachments.empty()) m.attachments = std::move(attachments);
  return m;
}

repos::Attachment attachment(std::string path, std::string name = "", std::int64_t size = 1000,
                             std::string kind = "file") {
  return repos::Attachment{std::move(path), std::move(name), std::move(kind), size, std::nullopt};
}

class GoalAttachments : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    dir_ = fs::path(base ? base : fs::temp_directory_path().string()) /
           ("goal-att-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
    fs::create_directories(dir_ / "folder");
    std::ofstream(dir_ / "target.txt") << "hello";
    fs::create_symlink(dir_ / "target.txt", dir_ / "link");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST(GoalMessage, RequestedUserMessageElseLastUserAuthored) {
  const std::vector<repos::MessageRecord> messages = {message("u1", "user"), message("a1", "assistant"),
                                                      message("u2", "user"),
                                                      message("c1", "user", "goal_continuation")};
  struct Case {
    std::optional<std::string> id;
    std::string expected;
  };
  for (const Case& c : {Case{"u1", "u1"}, Case{"a1", "u2"}, Case{"missing", "u2"}, Case{std::nullopt, "u2"}}) {
    const auto* goal = find_goal_message(messages, c.id);
    ASSERT_NE(goal, nullptr) << c.id.value_or("none");
    EXPECT_EQ(goal->id, c.expected) << c.id.value_or("none");
  }
  EXPECT_EQ(find_goal_message({message("a", "assistant")}, std::nullopt), nullptr);
  EXPECT_EQ(find_goal_message({}, std::string("u1")), nullptr);
}

TEST(GoalMessage, ViewsLabelByNameUnlessBlank) {
  const auto views = attachment_views({attachment("/p/a.pdf", "Report.pdf", 7, "document"), attachment("/p/b", "  ")});
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].label, "Report.pdf");
  EXPECT_EQ(views[0].kind, "document");
  EXPECT_EQ(views[0].size, 7);
  EXPECT_EQ(views[1].label, "/p/b");
  EXPECT_EQ(views[1].path, "/p/b");
}

TEST_F(GoalAttachments, ReadabilityOfEachKindOfView) {
  const AttachmentView stub{"", "file", 10, ""};  // no name, tiny: a placeholder
  struct Case {
    std::string what;
    AttachmentView view;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"placeholder", stub, false},
      {"recognised extension", {"scan.PDF", "file", 10, ""}, true},
      {"large enough", {"", "file", 64, ""}, true},
      {"named file", {"notes", "file", 10, at("notes")}, true},
      {"folder kind", {"", " Folder ", 0, ""}, true},
      {"dir kind", {"", "DIR", 0, ""}, true},
      {"existing directory", {"", "file", 0, at("folder")}, true},
      {"shortcut", {"", "file", 0, at("link")}, true},
      {"name not valid text", {"", "file", 10, "/tmp/\xff\xfe"}, false},
  };
  for (const auto& c : cases) {
    const bool passed = !check_attachments_readable({stub, c.view}).has_value();
    EXPECT_EQ(passed, c.readable) << c.what;
  }
  EXPECT_EQ(check_attachments_readable({}), std::nullopt);
  EXPECT_EQ(check_attachments_readable({stub, stub}), std::string(kNoReadableAttachment));
}

TEST_F(GoalAttachments, PathsCollectSecondPathsAndShortcutTargetsOnce) {
  auto first = attachment(at("a.txt"));
  first.original_path = at("orig/a.txt");
  const std::vector<repos::MessageRecord> messages = {
      message("u1", "user", std::nullopt,
              {first, attachment(at("./a.txt")), attachment(at("link")), attachment(at("dropped"))}),
      message("a1", "assistant")};
  std::vector<std::string> asked;
  const PathResolver resolver = [&](const std::string& path) -> std::optional<std::string> {
    asked.push_back(path);
    if (path.ends_with("dropped")) return std::nullopt;
    if (path.ends_with("orig/a.txt")) return at("a.txt");  // resolves onto an earlier path
    return path;
  };
  const auto paths = goal_attachment_paths(messages, std::string("a1"), resolver);
  EXPECT_EQ(asked, (std::vector<std::string>{at("a.txt"), at("orig/a.txt"), at("link"), at("target.txt"),
                                             at("dropped")}));
  EXPECT_EQ(paths, (std::vector<std::string>{at("a.txt"), at("link"), at("target.txt")}));
  EXPECT_TRUE(goal_attachment_paths({message("a1", "assistant")}, std::nullopt, resolver).empty());
}

TEST(GoalMessage, EntryAfterGoalSkipsOnlyLeadingGoalIds) {
  EXPECT_FALSE(has_entry_after_goal({}, "g"));
  EXPECT_FALSE(has_entry_after_goal({"g", "g"}, "g"));
  EXPECT_TRUE(has_entry_after_goal({"g", "x"}, "g"));
  EXPECT_TRUE(has_entry_after_goal({"x", "g"}, "g"));
}

}  // namespace goal_attachments_test
}  // namespace hadrel::app::agent_loop
