#include <hadrel_util/file_backup_restore.hpp>

#include <hadrel_util/file_baselines.hpp>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"

#include <fstream>
#include <sstream>

namespace hadrel::util {
namespace file_backup_restore_test {

namespace fs = std::filesystem;

class FileBackupRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::make_scratch_dir("restore");
    ws_ = dir_ / "ws";
    data_ = dir_ / "data";
    fs::create_directories(ws_);
    fs::create_directories(data_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static void store(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string load(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_, ws_, data_;
};

TEST_F(FileBackupRestore, FindsTheEntryByIdOrPathAndRefusesWhatMatchesNothing) {
  const fs::path target = ws_ / "a.txt";
  store(target, "new");
  store(ws_ / ".hadrel-bak" / "a.txt.bak", "old");
  const auto entries = list_file_backups(ws_, data_);
  ASSERT_EQ(entries.size(), 1u);
  const auto& entry = entries.front();

  struct Case {
    std::optional<std::string> path, id;
    std::string error;
  };
  for (const Case& c : {Case{std::nullopt, std::nullopt, "需要 backupPath 或 id"},
                        Case{std::nullopt, "writeBackup:/nowhere", "找不到该备份副本"},
                        Case{entry.backup_path, "writeBackup:/nowhere", "找不到该备份副本"}}) {
    auto refused = restore_original_file_backup(ws_, data_, c.path, c.id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
  }
  EXPECT_EQ(load(target), "new");

  // The path matches component by component, whatever its spelling.
  auto restored = restore_original_file_backup(ws_, data_, (ws_ / ".hadrel-bak" / "." / "a.txt.bak").lexically_normal().string(),
                                               std::nullopt);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, entry);
  EXPECT_EQ(load(target), "old");
}

TEST_F(FileBackupRestore, RecreatesAMissingTargetFolderOfABaseline) {
  const fs::path target = ws_ / "deep" / "doc.md";
  store(target, "original");
  auto st = open_baseline_store(data_, "s");
  ASSERT_TRUE(create_baseline_locked(st, target).has_value());
  fs::remove_all(ws_ / "deep");

  std::optional<FileBackupEntry> baseline;
  for (const auto& e : list_file_backups(ws_, data_))
    if (e.kind == FileBackupKind::Baseline) baseline = e;
  ASSERT_TRUE(baseline);
  auto restored = restore_original_file_backup(ws_, data_, std::nullopt, baseline->id);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(load(target), "original");
}

}  // namespace file_backup_restore_test
}  // namespace hadrel::util
