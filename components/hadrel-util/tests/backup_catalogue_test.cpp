#include <hadrel_util/backup_catalogue.hpp>

#include <hadrel_util/file_backup_restore.hpp>

#include <hadrel_util/ids.hpp>
#include <hadrel_util/staged_publication.hpp>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>

namespace hadrel::util {
namespace backup_catalogue_test {

namespace fs = std::filesystem;

constexpr std::string_view kOutside = "恢复路径不在工作区或数据目录内";
constexpr std::string_view kSymlinkRefused = "拒绝符号链接或重解析点路径";
constexpr std::string_view kRestoreCopy = "FILE_BASELINE_CORRUPT: 恢复副本校验失败，未改动目标。";
constexpr std::string_view kMismatch = "FILE_BASELINE_CORRUPT: 恢复记录与目标不一致，未改动目标。";

std::string load(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void store(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void set_mtime_ms(const fs::path& p, std::int64_t ms) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class BackupCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::make_scratch_dir("catalogue");
    ws_ = dir_ / "ws";
    data_ = dir_ / "data";
    fs::create_directories(ws_);
    fs::create_directories(data_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  RestoreRequest request_for(const FileBackupEntry& e) {
    return RestoreRequest{e.backup_path, e.source_path, ws_, data_, fs::path(e.source_path).parent_path(), e};
  }
  FileBackupEntry baseline_of(const fs::path& target) {
    auto st = open_baseline_store(data_, "s");
    EXPECT_TRUE(create_baseline_locked(st, target).has_value());
    for (const auto& e : list_file_backups(ws_, data_)) {
      if (e.kind == FileBackupKind::Baseline && e.source_path == target.native()) return e;
    }
    ADD_FAILURE() << "baseline not listed";
    return {};
  }

  fs::path dir_, ws_, data_;
};

TEST_F(BackupCatalogueTest, ListsNestedWriteBackupsNewestFirst) {
  store(ws_ / "a/b/c/.hadrel-bak/deep.md.bak", "deep");
  store(ws_ / ".hadrel-bak/a.txt.bak", "a");
  store(ws_ / ".hadrel-bak/b.txt.bak", "b");
  store(ws_ / ".hadrel-bak/.bak", "no name");
  store(ws_ / ".hadrel-bak/notes.txt", "not a backup");
  set_mtime_ms(ws_ / "a/b/c/.hadrel-bak/deep.md.bak", 3'000);
  set_mtime_ms(ws_ / ".hadrel-bak/b.txt.bak", 2'000);
  set_mtime_ms(ws_ / ".hadrel-bak/a.txt.bak", 2'000);
  // A link named .hadrel-bak into a directory with backups is not followed.
  store(dir_ / "outside/x.txt.bak", "x");
  fs::create_directories(ws_ / "linked");
  fs::create_directory_symlink(dir_ / "outside", ws_ / "linked/.hadrel-bak");

  const auto entries = list_file_backups(ws_, data_);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].source_path, (ws_ / "a/b/c/deep.md").native());
  EXPECT_EQ(entries[0].updated_at, 3'000);
  const std::string bak_a = (ws_ / ".hadrel-bak/a.txt.bak").native();
  EXPECT_EQ(entries[1], (FileBackupEntry{"writeBackup:" + bak_a, FileBackupKind::WriteBackup,
                                         (ws_ / "a.txt").native(), bak_a, 2'000}));
  EXPECT_EQ(entries[2].source_path, (ws_ / "b.txt").native());  // equal time: ordered by id
  EXPECT_EQ(file_backup_kind_name(entries[0].kind), "writeBackup");
}

TEST_F(BackupCatalogueTest, ListsBaselinesWithCreatedAtOrCopyTimeAndDropsOutsiders) {
  store(ws_ / "doc.txt", "original");
  const auto entry = baseline_of(ws_ / "doc.txt");
  EXPECT_EQ(file_backup_kind_name(entry.kind), "baseline");
  EXPECT_TRUE(entry.id.starts_with("baseline:" + data_.native() + "/file-baselines/"));
  EXPECT_EQ(entry.backup_path, fs::path(entry.id.substr(9)) / "original.bin");
  EXPECT_GT(entry.updated_at, 0);

  // A record whose createdAt is a fraction falls back to the copy's time.
  const fs::path record = fs::path(entry.backup_path).parent_path() / "record.json";
  std::string text = load(record);
  const auto at = text.find("\"createdAt\":") + 12;
  text.replace(at, text.find(',', at) - at, "1.5");
  store(record, text);
  set_mtime_ms(entry.backup_path, 42'000);
  auto listed = list_file_backups(ws_, data_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].updated_at, 42'000);

  // After the workspace changed, the old baseline's target is outside both roots.
  const fs::path other_ws = dir_ / "other-ws";
  fs::create_directories(other_ws);
  EXPECT_TRUE(list_file_backups(other_ws, data_).empty());
  auto req = request_for(listed[0]);
  req.workspace_dir = other_ws;
  EXPECT_EQ(restore_file_backup(ws_ / "doc.txt", req).error().message, kOutside);
}

TEST_F(BackupCatalogueTest, RestoresWriteBackupOverSource) {
  store(ws_ / "a.txt", "damaged");
  store(ws_ / ".hadrel-bak/a.txt.bak", "good old content");
  const auto entries = list_file_backups(ws_, data_);
  ASSERT_EQ(entries.size(), 1u);
  auto restored = restore_file_backup(ws_ / "a.txt", request_for(entries[0]));
  ASSERT_TRUE(restored.has_value()) << restored.error().message;
  EXPECT_EQ(*restored, entries[0]);
  EXPECT_EQ(load(ws_ / "a.txt"), "good old content");
  EXPECT_EQ(load(ws_ / ".hadrel-bak/a.txt.bak"), "good old content");  // stays restorable
}

TEST_F(BackupCatalogueTest, RestoresVerifiedBaselineOnly) {
  store(ws_ / "doc.txt", "original");
  const auto entry = baseline_of(ws_ / "doc.txt");
  store(ws_ / "doc.txt", "agent edit");
  ASSERT_TRUE(restore_file_backup(ws_ / "doc.txt", request_for(entry)).has_value());
  EXPECT_EQ(load(ws_ / "doc.txt"), "original");

  // The baseline of one file is never put over another.
  store(ws_ / "other.txt", "other");
  auto req = request_for(entry);
  req.source_path = ws_ / "other.txt";
  EXPECT_EQ(restore_file_backup(ws_ / "other.txt", req).error().message, kMismatch);
  EXPECT_EQ(load(ws_ / "other.txt"), "other");

  store(ws_ / "doc.txt", "agent edit");
  store(entry.backup_path, "0riginal");
  EXPECT_EQ(restore_file_backup(ws_ / "doc.txt", request_for(entry)).error().message, kRestoreCopy);
  EXPECT_EQ(load(ws_ / "doc.txt"), "agent edit");
  for (const auto& e : fs::directory_iterator(ws_)) {
    EXPECT_FALSE(e.path().filename().native().starts_with(".tmp")) << e.path();
  }
}

TEST_F(BackupCatalogueTest, RestoreStoppedBeforeRenameLeavesTargetWhole) {
  // A crash after the verified copy was staged and flushed, before the rename.
  store(ws_ / "doc.txt", "original");
  const auto entry = baseline_of(ws_ / "doc.txt");
  store(ws_ / "doc.txt", "agent edit");
  {
    auto temp = TempFile::create_in(ws_);
    ASSERT_TRUE(temp.has_value());
    ASSERT_TRUE(verify_baseline_copy(entry.backup_path, ws_ / "doc.txt", temp->fd()).has_value());
    ASSERT_TRUE(temp->sync().has_value());
    EXPECT_EQ(load(temp->path()), "original");
  }
  EXPECT_EQ(load(ws_ / "doc.txt"), "agent edit");
  EXPECT_EQ(list_file_backups(ws_, data_), std::vector<FileBackupEntry>{entry});
  ASSERT_TRUE(restore_file_backup(ws_ / "doc.txt", request_for(entry)).has_value());
  EXPECT_EQ(load(ws_ / "doc.txt"), "original");
}

TEST_F(BackupCatalogueTest, RefusesSymlinkedTargetOrBackup) {
  store(ws_ / "real.txt", "real");
  store(ws_ / ".hadrel-bak/a.txt.bak", "backup");
  const auto entries = list_file_backups(ws_, data_);
  ASSERT_EQ(entries.size(), 1u);
  fs::create_symlink(ws_ / "real.txt", ws_ / "a.txt");
  EXPECT_TRUE(list_file_backups(ws_, data_).empty());  // a symlinked source is not offered
  EXPECT_EQ(restore_file_backup(ws_ / "a.txt", request_for(entries[0])).error().message, kSymlinkRefused);
  EXPECT_EQ(load(ws_ / "real.txt"), "real");

  fs::remove(ws_ / "a.txt");
  fs::rename(ws_ / ".hadrel-bak/a.txt.bak", ws_ / "moved.bak");
  fs::create_symlink(ws_ / "moved.bak", ws_ / ".hadrel-bak/a.txt.bak");
  EXPECT_EQ(restore_file_backup(ws_ / "a.txt", request_for(entries[0])).error().message, kSymlinkRefused);
  EXPECT_FALSE(fs::exists(ws_ / "a.txt"));
}

TEST_F(BackupCatalogueTest, FindsTheEntryByIdOrPathAndRefusesWhatMatchesNothing) {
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

TEST_F(BackupCatalogueTest, RecreatesAMissingTargetFolderOfABaseline) {
  const fs::path target = ws_ / "deep" / "doc.md";
  store(target, "original");
  const FileBackupEntry baseline = baseline_of(target);
  fs::remove_all(ws_ / "deep");
  auto restored = restore_original_file_backup(ws_, data_, std::nullopt, baseline.id);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(load(target), "original");
}

}  // namespace backup_catalogue_test
}  // namespace hadrel::util
