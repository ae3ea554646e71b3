#include <hadrel_util/backup_catalogue.hpp>

#include "baseline_internal.hpp"

#include <hadrel_util/clock.hpp>
#include <hadrel_util/file_safety.hpp>
#include <hadrel_util/file_status.hpp>
#include <hadrel_util/staged_publication.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_util/unique_fd.hpp>
#include <hadrel_util/write_locks.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace hadrel::util {
namespace backup_catalogue_detail {

namespace bi = baseline_internal;
namespace fs = std::filesystem;

constexpr std::string_view kMsgOutsideRoots = "恢复路径不在工作区或数据目录内";
constexpr std::string_view kMsgCopyNoParent = "恢复副本没有父目录";
constexpr std::string_view kMsgRecordMismatch = "FILE_BASELINE_CORRUPT: 恢复记录与目标不一致，未改动目标。";
constexpr std::string_view kBakSuffix = ".bak";
constexpr std::size_t kRestoreChunk = 8192;

bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory && !ec;
}

bool is_real_file(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular && !ec;
}

// Walks `root` and every real sub-directory with an explicit stack (links are
// never followed), calling `visit` for each entry before descending into it.
void walk_tree(const fs::path& root, const std::function<void(const fs::directory_entry&)>& visit) {
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    if (!is_real_dir(dir)) continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      visit(*it);
      if (is_real_dir(it->path())) stack.push_back(it->path());
    }
  }
}

void collect_write_backups(const fs::path& bak_dir, std::vector<FileBackupEntry>& out) {
  std::error_code ec;
  fs::directory_iterator it(bak_dir, ec);
  if (ec) return;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!is_valid_utf8(name) || name.size() <= kBakSuffix.size() || !name.ends_with(kBakSuffix)) continue;
    if (!is_real_file(it->path())) continue;
    FileBackupEntry e;
    e.kind = FileBackupKind::WriteBackup;
    e.source_path = bi::path_text(bak_dir.parent_path() / name.substr(0, name.size() - kBakSuffix.size()));
    e.backup_path = bi::path_text(it->path());
    e.id = "writeBackup:" + e.backup_path;
    e.updated_at = file_modified_unix_ms(it->path());
    out.push_back(std::move(e));
  }
}

std::optional<FileBackupEntry> baseline_entry_of(const fs::path& record_path) {
  const fs::path entry_dir = record_path.parent_path();
  const fs::path copy = entry_dir / kBaselineCopyName;
  if (!refuse_symlink_path(record_path) || !refuse_symlink_path(copy) || !is_real_file(copy)) return std::nullopt;
  auto text = bi::read_file_nofollow(record_path, kBaselineFileLimit);
  if (!text) return std::nullopt;
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto target = doc.find("target");
  if (target == doc.end() || !target->is_string()) return std::nullopt;
  const auto& target_text = target->get_ref<const std::string&>();
  if (!is_valid_utf8(target_text) || is_blank(target_text)) return std::nullopt;

  FileBackupEntry e;
  e.kind = FileBackupKind::Baseline;
  e.source_path = target_text;
  e.backup_path = bi::path_text(copy);
  e.id = "baseline:" + bi::path_text(entry_dir);
  const auto created = doc.find("createdAt");
  if (created != doc.end() && created->is_number_integer() &&
      (!created->is_number_unsigned() || created->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))) {
    e.updated_at = created->get<std::int64_t>();
  } else {
    e.updated_at = file_modified_unix_ms(copy);
  }
  return e;
}

// Copies everything readable from `in` into `fd` with 8 KiB reads.
IoResult<void> copy_backup_into(const UniqueFd& in, int fd) {
  std::array<char, kRestoreChunk> buf{};
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return {};
    if (auto w = bi::write_all_fd(fd, std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) return w;
  }
}

BaselineError restore_failed(const IoError& error) {
  return BaselineError{"", fmt::format("恢复失败：{}", error.text())};
}

}  // namespace backup_catalogue_detail

std::string_view file_backup_kind_name(FileBackupKind kind) {
  return kind == FileBackupKind::Baseline ? "baseline" : "writeBackup";
}

std::string missing_target_parent_message() { return "目标没有父目录"; }

std::vector<FileBackupEntry> list_file_backups(const std::filesystem::path& workspace_dir,
                                               const std::filesystem::path& data_dir) {
  namespace d = backup_catalogue_detail;
  namespace fs = std::filesystem;
  std::vector<FileBackupEntry> found;
  std::error_code ec;
  if (fs::is_directory(workspace_dir, ec)) {
    d::walk_tree(workspace_dir, [&](const fs::directory_entry& entry) {
      if (entry.path().filename() == kBackupDirName && d::is_real_dir(entry.path())) {
        d::collect_write_backups(entry.path(), found);
      }
    });
  }
  const fs::path baselines = data_dir / kBaselineDirName;
  if (fs::is_directory(baselines, ec)) {
    d::walk_tree(baselines, [&](const fs::directory_entry& entry) {
      if (entry.path().filename() != kBaselineRecordName) return;
      if (auto e = d::baseline_entry_of(entry.path())) found.push_back(std::move(*e));
    });
  }

  std::vector<FileBackupEntry> kept;
  for (auto& e : found) {
    if (!refuse_symlink_path(e.source_path)) continue;
    if (!is_within_roots(e.source_path, workspace_dir, data_dir)) continue;
    if (!is_within_roots(e.backup_path, workspace_dir, data_dir)) continue;
    kept.push_back(std::move(e));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const FileBackupEntry& a, const FileBackupEntry& b) {
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.id < b.id;
  });
  return kept;
}

BaselineResult<void> verify_baseline_copy(const std::filesystem::path& original_bin,
                                          const std::filesystem::path& target, int copy_fd) {
  namespace bi = baseline_internal;
  namespace d = backup_catalogue_detail;
  const auto entry_dir = original_bin.parent_path();
  if (entry_dir.empty()) return std::unexpected(bi::make_error(d::kMsgCopyNoParent));
  auto text = bi::read_file_nofollow(entry_dir / kBaselineRecordName, kBaselineFileLimit);
  if (!text) return std::unexpected(bi::baseline_io_error(text.error()));
  auto record = baseline_record_from_json(*text);
  if (!record) return std::unexpected(record.error());

  if (record->version != 1) return std::unexpected(bi::make_error(d::kMsgRecordMismatch));
  auto recorded = resolve_target_path(record->target);
  if (!recorded) return std::unexpected(bi::make_error(recorded.error()));
  auto wanted = resolve_target_path(target);
  if (!wanted) return std::unexpected(bi::make_error(wanted.error()));
  if (*recorded != *wanted) return std::unexpected(bi::make_error(d::kMsgRecordMismatch));

  auto snap = snapshot_file(original_bin, copy_fd, kBaselineFileLimit);
  if (!snap) return std::unexpected(snap.error());
  if (snap->sha256 != record->baseline_sha256 || snap->bytes != record->size_bytes) {
    return std::unexpected(bi::make_error(bi::kMsgRestoreCopyCorrupt));
  }
  return {};
}

BaselineResult<FileBackupEntry> restore_file_backup(const std::filesystem::path& target,
                                                    const RestoreRequest& request) {
  namespace bi = baseline_internal;
  namespace d = backup_catalogue_detail;
  auto key = resolve_target_path(target);
  if (!key) return std::unexpected(bi::make_error(key.error()));
  auto lock = acquire_path_write_lock(*key);
  if (!lock) return std::unexpected(bi::make_error(lock.error()));

  for (const auto& p : {request.backup_path, target}) {
    if (auto r = refuse_symlink_path(p); !r) return std::unexpected(bi::make_error(r.error()));
  }
  if (!is_within_roots(request.backup_path, request.workspace_dir, request.data_dir) ||
      !is_within_roots(target, request.workspace_dir, request.data_dir)) {
    return std::unexpected(bi::make_error(d::kMsgOutsideRoots));
  }

  auto temp = TempFile::create_in(request.target_parent);
  if (!temp) return std::unexpected(bi::make_error(temp.error().text()));
  if (request.entry.kind == FileBackupKind::Baseline) {
    if (auto r = refuse_symlink_path(request.backup_path.parent_path() / kBaselineRecordName); !r) {
      return std::unexpected(bi::make_error(r.error()));
    }
    if (auto r = verify_baseline_copy(request.backup_path, target, temp->fd()); !r) return std::unexpected(r.error());
  } else {
    UniqueFd in(::open(request.backup_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!in) return std::unexpected(bi::make_error(IoError::from_errno(errno).text()));
    if (auto r = d::copy_backup_into(in, temp->fd()); !r) return std::unexpected(d::restore_failed(r.error()));
  }
  if (auto r = temp->sync(); !r) return std::unexpected(bi::make_error(r.error().text()));
  if (auto r = temp->persist(target); !r) return std::unexpected(d::restore_failed(r.error()));
  return request.entry;
}

}  // namespace hadrel::util
