#include <hadrel_util/file_backup_restore.hpp>

#include <algorithm>

#include <hadrel_util/file_safety.hpp>
#include <hadrel_util/host_paths.hpp>

namespace hadrel::util {

std::expected<FileBackupEntry, std::string> restore_original_file_backup(
    const std::filesystem::path& workspace_dir, const std::filesystem::path& data_dir,
    const std::optional<std::string>& backup_path, const std::optional<std::string>& id) {
  namespace fs = std::filesystem;
  if (!backup_path && !id) return std::unexpected(std::string("需要 backupPath 或 id"));

  // The listing already drops entries outside the roots; the checks below run
  // again because the disk may have changed since.
  const auto entries = list_file_backups(workspace_dir, data_dir);
  const auto chosen = std::ranges::find_if(entries, [&](const FileBackupEntry& entry) {
    if (backup_path && fs::path(entry.backup_path) != fs::path(*backup_path)) return false;
    if (id && entry.id != *id) return false;
    return true;
  });
  if (chosen == entries.end()) return std::unexpected(std::string("找不到该备份副本"));

  const fs::path copy = chosen->backup_path;
  const fs::path target = chosen->source_path;
  for (const auto& path : {copy, target}) {
    if (auto refused = refuse_symlink_path(path); !refused) return std::unexpected(std::move(refused.error()));
  }
  if (!is_within_roots(copy, workspace_dir, data_dir)) {
    return std::unexpected(std::string("备份路径不在工作区或数据目录内"));
  }
  if (!is_within_roots(target, workspace_dir, data_dir)) {
    return std::unexpected(std::string("恢复目标不在工作区或数据目录内"));
  }
  std::error_code ec;
  if (!fs::exists(copy, ec)) return std::unexpected(std::string("备份文件不存在"));
  const fs::path parent = target.parent_path();
  if (parent.empty()) return std::unexpected(missing_target_parent_message());
  if (!is_within_roots(parent, workspace_dir, data_dir)) return std::unexpected(std::string("恢复目标父目录越权"));
  if (auto made = create_dir_all_owned(parent); !made) return std::unexpected(io_error_text(made.error()));

  RestoreRequest request{copy, target, workspace_dir, data_dir, parent, *chosen};
  auto restored = restore_file_backup(target, request);
  if (!restored) return std::unexpected(restored.error().message);
  return std::move(*restored);
}

}  // namespace hadrel::util
