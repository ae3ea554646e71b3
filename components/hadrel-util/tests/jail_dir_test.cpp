#include <hadrel_util/jail_dir.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scratch_dir.hpp"

#include <hadrel_util/ids.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::util {
namespace jail_dir_test {

namespace fs = std::filesystem;

class JailDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_support::make_scratch_dir("jail");
    auto jail = open_jail_root(root_.string());
    ASSERT_TRUE(jail) << jail.error().text();
    jail_.emplace(std::move(*jail));
  }
  void TearDown() override {
    jail_.reset();
    fs::remove_all(root_);
  }
  void put(const fs::path& rel, std::string_view content) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }
  const JailDir& jail() const { return *jail_; }

  fs::path root_;
  std::optional<JailDir> jail_;
};

TEST_F(JailDirTest, RootPathIsAbsoluteAndRefusesDotDotAndLinks) {
  EXPECT_EQ(jail().path(), root_.string());
  auto empty = open_jail_root("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(empty.error().text(), "cannot make an empty path absolute");

  fs::create_directories(root_ / "b");
  fs::create_directories(root_ / "c");
  auto dotdot = open_jail_root((root_ / "b/../c").string());
  ASSERT_FALSE(dotdot);
  EXPECT_EQ(dotdot.error().text(), "invalid jail root");

  fs::create_directory_symlink(root_ / "b", root_ / "a");
  auto through_link = open_jail_root((root_ / "a").string());
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().os_error, ELOOP);

  auto dotted = open_jail_root((root_ / "./b/").string());
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->path(), (root_ / "b").string());
}

TEST_F(JailDirTest, RelativePathChecks) {
  struct Case {
    std::string path;
    std::optional<std::string> relative;  // nullopt: "path escapes jail"
  };
  const std::string r = root_.string();
  const std::vector<Case> cases = {
      {"a/b.txt", "a/b.txt"},
      {"./a//b.txt", "a/b.txt"},
      {"", ""},
      {r, ""},
      {r + "//sub/./f", "sub/f"},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {r + "/../x", std::nullopt},
      {r + "c/x", std::nullopt},  // sibling whose name merely starts with the root's
      {"/elsewhere/x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto rel = jail_relative_path(jail(), c.path);
    if (c.relative) {
      ASSERT_TRUE(rel) << c.path << ": " << rel.error().text();
      EXPECT_EQ(rel->string(), *c.relative) << c.path;
    } else {
      ASSERT_FALSE(rel) << c.path;
      EXPECT_EQ(rel.error().kind, IoErrorKind::PermissionDenied);
      EXPECT_EQ(rel.error().text(), "path escapes jail") << c.path;
    }
  }
  EXPECT_EQ(*jail_display_path(jail(), "./x//y"), r + "/x/y");
}

TEST_F(JailDirTest, ReadsThroughRelativeAndAbsolutePaths) {
  put("d/f.txt", "hello");
  EXPECT_EQ(*jail_read_file(jail(), "d/f.txt"), "hello");
  EXPECT_EQ(*jail_read_file(jail(), (root_ / "d/f.txt").string()), "hello");
  auto st = jail_stat_file(jail(), "d/f.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 5u);

  auto missing = jail_read_file(jail(), "d/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);

  for (const char* p : {"", ".", root_.c_str()}) {
    auto none = jail_read_file(jail(), p);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "file name required") << p;
  }
}

TEST_F(JailDirTest, SymlinksAreNeverFollowed) {
  put("real/secret.txt", "secret");
  fs::create_symlink(root_ / "real/secret.txt", root_ / "final-link");
  fs::create_directory_symlink(root_ / "real", root_ / "dir-link");

  auto final_read = jail_read_file(jail(), "final-link");
  ASSERT_FALSE(final_read);
  EXPECT_EQ(final_read.error().os_error, ELOOP);

  auto component_read = jail_read_file(jail(), "dir-link/secret.txt");
  ASSERT_FALSE(component_read);
  EXPECT_EQ(component_read.error().os_error, ELOOP);

  // With creation on, the mkdir reports already-exists and the open still refuses the link.
  auto created = jail_open_parent_dir(jail(), "dir-link/new.txt", true);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().os_error, ELOOP);

  auto listed = jail_list_dir(jail(), "", 100);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "real");
  EXPECT_TRUE((*listed)[0].is_dir);

  ASSERT_TRUE(jail_remove_tree(jail(), "dir-link"));
  ASSERT_TRUE(jail_remove_tree(jail(), "final-link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "dir-link")));
  EXPECT_EQ(*jail_read_file(jail(), "real/secret.txt"), "secret");
}

TEST_F(JailDirTest, HardLinkedAndSpecialFilesAreRefused) {
  put("one.txt", "1");
  fs::create_hard_link(root_ / "one.txt", root_ / "two.txt");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  const std::string msg = "jailed I/O requires a regular file without hard links";

  for (const char* p : {"one.txt", "pipe"}) {
    auto read = jail_read_file(jail(), p);  // a FIFO must not block here
    ASSERT_FALSE(read) << p;
    EXPECT_EQ(read.error().text(), msg);
    EXPECT_EQ(jail_stat_file(jail(), p).error().text(), msg);
    auto parent = jail_open_parent_dir(jail(), p, false);
    ASSERT_TRUE(parent);
    EXPECT_EQ(jail_remove_file(*parent).error().text(), msg);
  }
  EXPECT_TRUE(fs::exists(root_ / "one.txt"));
  EXPECT_TRUE(jail_list_dir(jail(), "", 100)->empty());
}

TEST_F(JailDirTest, ReadLimitBoundaries) {
  put("ten", "0123456789");
  auto parent = jail_open_parent_dir(jail(), "ten", false);
  ASSERT_TRUE(parent);
  EXPECT_EQ(*jail_read_file_limited(*parent, 10), "0123456789");
  auto over = jail_read_file_limited(*parent, 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(over.error().text(), "jailed file exceeds read limit");
}

TEST_F(JailDirTest, FileThatGrowsAfterItsSizeIsReadIsRefused) {
  // Proc files report size 0 and then deliver bytes: a file that grew after the check.
  auto proc = open_jail_root(fmt::format("/proc/{}", ::getpid()));
  ASSERT_TRUE(proc) << proc.error().text();
  auto parent = jail_open_parent_dir(*proc, "status", false);
  ASSERT_TRUE(parent);
  auto read = jail_read_file_limited(*parent, 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "jailed file grew beyond read limit");
}

TEST_F(JailDirTest, RemoveTreeDeepAndMissing) {
  std::string deep = "t";
  for (int i = 0; i < 50; ++i) deep += "/d" + std::to_string(i);
  put(deep + "/leaf.txt", "x");
  put("t/side/a.txt", "a");
  fs::create_hard_link(root_ / "t/side/a.txt", root_ / "outside-link.txt");
  ASSERT_TRUE(jail_remove_tree(jail(), "t"));
  EXPECT_FALSE(fs::exists(root_ / "t"));
  EXPECT_TRUE(fs::exists(root_ / "outside-link.txt"));
  EXPECT_TRUE(jail_remove_tree(jail(), "t"));
  EXPECT_TRUE(jail_remove_tree(jail(), "never/was"));
}

TEST_F(JailDirTest, ListStopsAtMaximumAndScanLimit) {
  put("d/a", "1");
  put("d/b", "2");
  fs::create_directories(root_ / "d/sub");
  auto all = jail_list_dir(jail(), "d", 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ(jail_list_dir(jail(), "d", 2)->size(), 2u);
  EXPECT_EQ(jail_list_dir(jail(), "missing", 2).error().kind, IoErrorKind::NotFound);

  fs::create_directories(root_ / "many");
  for (int i = 0; i < 20000; ++i) {
    int fd = ::open((root_ / "many" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto many = jail_list_dir(jail(), "many", 1'000'000);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), kJailListScanLimit - 2);  // "." and ".." count as examined
}

TEST_F(JailDirTest, SubdirIsCreatedAndConfined) {
  auto sub = jail_open_subdir(jail(), "x/y");
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_EQ(sub->path(), (root_ / "x/y").string());
  EXPECT_TRUE(fs::is_directory(root_ / "x/y"));
  EXPECT_EQ(fs::status(root_ / "x/y").permissions() & fs::perms::all, fs::perms::owner_all);
  put("x/y/f", "in sub");
  EXPECT_EQ(*jail_read_file(*sub, "f"), "in sub");
  EXPECT_EQ(jail_read_file(*sub, "../../x/y/f").error().text(), "path escapes jail");

  auto parent = jail_open_parent_dir(jail(), "made/on/demand.txt", true);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->name, "demand.txt");
  EXPECT_TRUE(fs::is_directory(root_ / "made/on"));
}

TEST_F(JailDirTest, NamesWithNulOrSeparatorsAreRefused) {
  const std::string nul("a\0b", 3);
  EXPECT_EQ(jail_openat_file(jail().fd(), nul, O_RDONLY).error().text(), "invalid jailed file name");
  EXPECT_EQ(jail_openat_file(jail().fd(), "a/b", O_RDONLY).error().text(), "invalid jailed file name");
  EXPECT_EQ(jail_open_parent_dir(jail(), nul + "/f", true).error().text(), "invalid jailed directory");
  EXPECT_EQ(jail_remove_tree(jail(), nul).error().text(), "invalid directory name");
}

}  // namespace jail_dir_test
}  // namespace hadrel::util
