// Restoring one entry of the backup catalogue by its id or backup path, with
// the checks that keep the copy and its target inside the two allowed roots
// (the working directory and the data directory). Blocking: file-system work
// on the calling thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <hadrel_util/backup_catalogue.hpp>

namespace hadrel::util {

// The entry that was restored, or the failure text: "需要 backupPath 或 id",
// "找不到该备份副本", "备份路径不在工作区或数据目录内", "恢复目标不在工作区或数据目录内",
// "备份文件不存在", "目标没有父目录", "恢复目标父目录越权", or the texts of the
// link check and of the copy itself. With both keys, one entry must match both.
std::expected<FileBackupEntry, std::string> restore_original_file_backup(
    const std::filesystem::path& workspace_dir, const std::filesystem::path& data_dir,
    const std::optional<std::string>& backup_path, const std::optional<std::string>& id);

}  // namespace hadrel::util
