// One catalogue of everything restorable (write-before backups beside user
// files, and file baselines under the data directory), and the restore of one
// entry over its source file under the file's write lock. Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <hadrel_util/file_baselines.hpp>

namespace hadrel::util {

enum class FileBackupKind { WriteBackup, Baseline };

// One restorable copy.
struct FileBackupEntry {
  std::string id;           // "writeBackup:<backupPath>" or "baseline:<entry dir>"
  FileBackupKind kind = FileBackupKind::WriteBackup;
  std::string source_path;  // where a restore writes
  std::string backup_path;  // the .bak file or the baseline's original.bin
  std::int64_t updated_at = 0;

  bool operator==(const FileBackupEntry&) const = default;
};

// "writeBackup" or "baseline".
std::string_view file_backup_kind_name(FileBackupKind kind);

// What to restore and where.
struct RestoreRequest {
  std::filesystem::path backup_path;
  std::filesystem::path source_path;
  std::filesystem::path workspace_dir;  // the two allowed roots
  std::filesystem::path data_dir;
  std::filesystem::path target_parent;
  FileBackupEntry entry;
};

// Newest first; never fails (unreadable parts contribute nothing).
std::vector<FileBackupEntry> list_file_backups(const std::filesystem::path& workspace_dir,
                                               const std::filesystem::path& data_dir);

BaselineResult<FileBackupEntry> restore_file_backup(const std::filesystem::path& target,
                                                    const RestoreRequest& request);

// Checks a baseline copy against its record and the restore target, copying it
// into `copy_fd` on the way.
BaselineResult<void> verify_baseline_copy(const std::filesystem::path& original_bin,
                                          const std::filesystem::path& target, int copy_fd);

// "目标没有父目录"
std::string missing_target_parent_message();

}  // namespace hadrel::util
