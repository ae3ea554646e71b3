#include <hadrel_util/file_safety.hpp>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"

#include <hadrel_util/ids.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::util {
namespace file_safety_test {

namespace fs = std::filesystem;

class FileSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_support::make_scratch_dir("safety");
    fs::create_directories(root_ / "ws/sub");
    fs::create_directories(root_ / "data");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(FileSafetyTest, TargetKeyIsStableAcrossCreationAndLinks) {
  fs::create_directory_symlink(root_ / "ws", root_ / "link");
  auto before = resolve_target_path(root_ / "link/sub/new.txt");
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(*before, root_ / "ws/sub/new.txt");
  std::ofstream(root_ / "ws/sub/new.txt") << "x";
  EXPECT_EQ(*resolve_target_path(root_ / "ws/sub/./new.txt"), *before);
  auto no_parent = resolve_target_path(root_ / "missing/dir/f");
  ASSERT_FALSE(no_parent);
  EXPECT_TRUE(no_parent.error().starts_with("路径无法打开：")) << no_parent.error();
}

TEST_F(FileSafetyTest, UserIoErrorTexts) {
  EXPECT_EQ(user_io_error_text(IoError::from_errno(ETXTBSY)),
            "文件正被其它程序打开，请关闭后重试；或另存到工作区。（Text file busy (os error 26)）");
  EXPECT_EQ(user_io_error_text(IoError::from_errno(ENOENT)),
            "路径无法打开：No such file or directory (os error 2)。请确认工作区或目标目录存在。");
  EXPECT_EQ(user_io_error_text(IoError::from_errno(EACCES)), "Permission denied (os error 13)");
  EXPECT_EQ(user_io_error_text(IoError::make(IoErrorKind::Other, "device EBUSY now")),
            "文件正被其它程序打开，请关闭后重试；或另存到工作区。（device EBUSY now）");
}

TEST_F(FileSafetyTest, SymlinkRefusal) {
  fs::create_symlink(root_ / "ws", root_ / "l");
  EXPECT_EQ(refuse_symlink_path(root_ / "l").error(), "拒绝符号链接或重解析点路径");
  EXPECT_TRUE(refuse_symlink_path(root_ / "ws"));
  EXPECT_TRUE(refuse_symlink_path(root_ / "nothing-here"));
}

TEST_F(FileSafetyTest, Containment) {
  const fs::path ws = root_ / "ws";
  const fs::path data = root_ / "data";
  struct Case {
    fs::path path;
    bool within;
  };
  const std::vector<Case> cases = {
      {ws / "sub/not-yet.txt", true},
      {ws / "new/dir/file.txt", true},
      {ws, true},
      {data / "x", true},
      {ws / "new/../../outside.txt", false},
      {ws / "sub/../../data/ok", true},
      {root_ / "wsx/file", false},
      {root_ / "other", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_within_roots(c.path, ws, data), c.within) << c.path;
  // A root that cannot be normalized is skipped; the other still counts.
  EXPECT_TRUE(is_within_roots(data / "f", "", data));
  EXPECT_EQ(*normalize_for_containment(ws / "a/./b/../c"), ws / "a/c");
}

TEST_F(FileSafetyTest, StampsCompareMissingTimes) {
  FileStatus a;
  a.size = 3;
  a.modified_ns = 10;
  FileStatus b = a;
  EXPECT_TRUE(file_stamps_equal(a, b));
  b.created_ns = 5;
  EXPECT_FALSE(file_stamps_equal(a, b));
  b = a;
  b.size = 4;
  EXPECT_FALSE(file_stamps_equal(a, b));
  a.modified_ns.reset();
  b = a;
  EXPECT_TRUE(file_stamps_equal(a, b));
  EXPECT_EQ(file_changed_message(), "文件已被其他操作修改或移除，本次修改未写入。请重新读取文件后再应用修改。");
}

TEST_F(FileSafetyTest, OfficeExtensions) {
  for (const char* e : {"DOCX", "docx", "Pdf", "csv", "epub", "xlsb"}) EXPECT_TRUE(is_office_extension(e)) << e;
  for (const char* e : {"docx.bak", "txt", ".docx", "", "md"}) EXPECT_FALSE(is_office_extension(e)) << e;
}

}  // namespace file_safety_test
}  // namespace hadrel::util
