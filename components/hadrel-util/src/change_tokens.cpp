#include <hadrel_util/change_tokens.hpp>

#include "baseline_internal.hpp"

#include <hadrel_util/clock.hpp>
#include <hadrel_util/digest.hpp>
#include <hadrel_util/file_safety.hpp>
#include <hadrel_util/file_status.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/staged_publication.hpp>
#include <hadrel_util/write_locks.hpp>

#include <fmt/format.h>

namespace hadrel::util {
namespace change_tokens_detail {

namespace bi = baseline_internal;

constexpr std::string_view kMsgToken = "FILE_CHANGE_TOKEN: 无效、已消费或过期令牌；请对本会话目标重新 prepare。";
constexpr std::string_view kMsgSource = "FILE_CHANGE_SOURCE: 请将修改写到另一个候选文件。";
constexpr std::string_view kMsgMissingParent = "missing parent";
constexpr std::string_view kReplaceFailedNext =
    "[next] file_replace_failed: "
    "本次未确认文件替换成功。保留原件、候选和恢复副本；先检查目标及父目录的写入权限、只读属性和可用空间；"
    "若文件正在编辑器中打开，先关闭。排除原因后重新读取目标并 "
    "prepare，再决定是否提交；不要用删除原件或直接复制覆盖来绕过保护。";

BaselineError replace_failed(const IoError& error) {
  return BaselineError{"FILE_BASELINE_ERROR",
                       fmt::format("FILE_BASELINE_ERROR: {}\n{}", error.text(), kReplaceFailedNext)};
}

BaselineError conflict() { return bi::make_error(bi::kMsgVersionConflict); }

// Clears the token fields and publishes the record again.
BaselineResult<void> settle(const std::filesystem::path& entry_dir, FileBaselineRecord record) {
  record.token.reset();
  record.expected_sha256.reset();
  record.prepared_at.reset();
  if (auto r = write_baseline_record(entry_dir, record); !r) {
    return std::unexpected(BaselineError{"", fmt::format("文件已提交，但令牌结算失败：{}", r.error().message)});
  }
  return {};
}

// Stores a fresh token and the digest seen now in the record.
BaselineResult<FileBaselineRecord> store_token(const std::filesystem::path& entry_dir, FileBaselineRecord record,
                                               std::string expected) {
  record.token = generate_nanoid(kChangeTokenLength);
  record.expected_sha256 = std::move(expected);
  record.prepared_at = now_unix_ms();
  if (auto r = write_baseline_record(entry_dir, record); !r) return std::unexpected(r.error());
  return record;
}

}  // namespace change_tokens_detail

BaselineResult<void> check_change_token(const FileBaselineRecord& record, std::string_view presented,
                                        std::int64_t now_ms) {
  const bool valid = record.token && !presented.empty() && *record.token == presented && record.prepared_at &&
                     now_ms >= *record.prepared_at && now_ms - *record.prepared_at <= kChangeTokenLifetimeMs;
  if (!valid) return std::unexpected(baseline_internal::make_error(change_tokens_detail::kMsgToken));
  return {};
}

BaselineResult<void> check_change_token(const FileBaselineRecord& record, std::string_view presented) {
  return check_change_token(record, presented, now_unix_ms());
}

BaselineResult<FileBaselineRecord> prepare_baseline_change(const FileBaselineStore& store,
                                                           const std::filesystem::path& target) {
  namespace bi = baseline_internal;
  namespace d = change_tokens_detail;
  auto key = resolve_target_path(target);
  if (!key) return std::unexpected(bi::make_error(key.error()));
  auto file_lock = acquire_path_write_lock(*key);
  if (!file_lock) return std::unexpected(bi::make_error(file_lock.error()));
  if (auto r = ensure_baseline_dirs(store); !r) return std::unexpected(r.error());
  auto session_lock = acquire_baseline_session_lock(store);
  if (!session_lock) return std::unexpected(session_lock.error());

  auto record = create_baseline(store, *key);
  if (!record) return std::unexpected(record.error());
  std::string expected(kMissingTargetDigest);
  auto st = file_status_of_path(*key, true);
  if (st) {
    auto snap = snapshot_file(*key, -1, kNoSnapshotLimit);
    if (!snap) return std::unexpected(snap.error());
    expected = snap->sha256;
  } else if (st.error().kind != IoErrorKind::NotFound) {
    return std::unexpected(bi::baseline_io_error(st.error()));
  }
  auto entry_dir = baseline_entry_dir(store, *key);
  if (!entry_dir) return std::unexpected(entry_dir.error());
  return d::store_token(*entry_dir, std::move(*record), std::move(expected));
}

BaselineResult<FileBaselineRecord> prepare_baseline_change_in_jail(const FileBaselineStore& store,
                                                                   const JailDir& jail, std::string_view path) {
  namespace bi = baseline_internal;
  namespace d = change_tokens_detail;
  if (auto r = ensure_baseline_dirs(store); !r) return std::unexpected(r.error());
  auto session_lock = acquire_baseline_session_lock(store);
  if (!session_lock) return std::unexpected(session_lock.error());

  auto record = create_baseline_in_jail(store, jail, path);
  if (!record) return std::unexpected(record.error());
  std::string expected(kMissingTargetDigest);
  auto current = jail_read_file(jail, path);
  if (current) {
    expected = sha256_hex(*current);
  } else if (current.error().kind != IoErrorKind::NotFound) {
    return std::unexpected(bi::baseline_io_error(current.error()));
  }
  auto entry = baseline_entry_dir_in_jail(store, jail, path);
  if (!entry) return std::unexpected(entry.error());
  return d::store_token(entry->entry_dir, std::move(*record), std::move(expected));
}

BaselineResult<AppliedChange> apply_baseline_change(const FileBaselineStore& store,
                                                    const std::filesystem::path& target,
                                                    const std::optional<std::filesystem::path>& candidate,
                                                    std::string_view token) {
  namespace bi = baseline_internal;
  namespace d = change_tokens_detail;
  if (auto r = ensure_baseline_dirs(store); !r) return std::unexpected(r.error());
  auto key = resolve_target_path(target);
  if (!key) return std::unexpected(bi::make_error(key.error()));
  // File lock first, then the session lock: the order every holder of both uses.
  auto file_lock = acquire_path_write_lock(*key);
  if (!file_lock) return std::unexpected(bi::make_error(file_lock.error()));
  auto session_lock = acquire_baseline_session_lock(store);
  if (!session_lock) return std::unexpected(session_lock.error());

  auto record = load_baseline_record(store, *key);
  if (!record) return std::unexpected(record.error());
  if (auto r = check_change_token(*record, token); !r) return std::unexpected(r.error());
  auto entry_dir = baseline_entry_dir(store, *key);
  if (!entry_dir) return std::unexpected(entry_dir.error());

  const std::filesystem::path source = candidate ? *candidate : *entry_dir / kBaselineCopyName;
  auto source_key = resolve_target_path(source);
  if (!source_key) return std::unexpected(bi::make_error(source_key.error()));
  if (*source_key == *key) return std::unexpected(bi::make_error(d::kMsgSource));

  const auto parent = key->parent_path();
  if (parent.empty() || !key->has_filename()) return std::unexpected(bi::make_error(d::kMsgMissingParent));
  auto temp = TempFile::create_in(parent);
  if (!temp) return std::unexpected(bi::baseline_io_error(temp.error()));
  auto copied = snapshot_file(source, temp->fd(), kNoSnapshotLimit);
  if (!copied) return std::unexpected(copied.error());
  if (!candidate && copied->sha256 != record->baseline_sha256) {
    return std::unexpected(bi::make_error(bi::kMsgRestoreCopyCorrupt));
  }

  if (record->expected_sha256 && *record->expected_sha256 == kMissingTargetDigest) {
    if (auto r = temp->sync(); !r) return std::unexpected(d::replace_failed(r.error()));
    if (auto r = temp->persist_noclobber(*key); !r) {
      if (r.error().kind == IoErrorKind::AlreadyExists) return std::unexpected(d::conflict());
      return std::unexpected(d::replace_failed(r.error()));
    }
  } else {
    auto current = snapshot_file(*key, -1, kNoSnapshotLimit);
    if (!current) {
      if (!file_status_of_path(*key, true)) return std::unexpected(d::conflict());
      return std::unexpected(current.error());
    }
    if (!record->expected_sha256 || *record->expected_sha256 != current->sha256) {
      return std::unexpected(d::conflict());
    }
    if (auto r = temp->sync(); !r) return std::unexpected(d::replace_failed(r.error()));
    auto again = file_status_of_path(*key, true);
    if (!again) return std::unexpected(bi::baseline_io_error(again.error()));
    if (file_stamp_of(*again) != current->stamp) return std::unexpected(d::conflict());
    if (auto r = temp->persist(*key); !r) return std::unexpected(d::replace_failed(r.error()));
  }

  if (auto r = d::settle(*entry_dir, std::move(*record)); !r) return std::unexpected(r.error());
  return AppliedChange{copied->sha256, copied->bytes, true};
}

BaselineResult<AppliedChange> apply_baseline_change_in_jail(const FileBaselineStore& store,
                                                            const JailDir& target_jail, std::string_view target_path,
                                                            const std::optional<JailCandidate>& candidate,
                                                            std::string_view token) {
  namespace bi = baseline_internal;
  namespace d = change_tokens_detail;
  if (auto r = ensure_baseline_dirs(store); !r) return std::unexpected(r.error());
  auto session_lock = acquire_baseline_session_lock(store);
  if (!session_lock) return std::unexpected(session_lock.error());

  auto entry = baseline_entry_dir_in_jail(store, target_jail, target_path);
  if (!entry) return std::unexpected(entry.error());
  auto record = load_baseline_record_in_jail(store, target_jail, target_path);
  if (!record) return std::unexpected(record.error());
  if (auto r = check_change_token(*record, token); !r) return std::unexpected(r.error());

  std::string content;
  if (candidate) {
    auto display = jail_display_path(candidate->jail, candidate->path);
    if (!display) return std::unexpected(bi::baseline_io_error(display.error()));
    if (std::filesystem::path(*display) == std::filesystem::path(record->target)) {
      return std::unexpected(bi::make_error(d::kMsgSource));
    }
    auto bytes = jail_read_file(candidate->jail, candidate->path);
    if (!bytes) return std::unexpected(bi::baseline_io_error(bytes.error()));
    content = std::move(*bytes);
  } else {
    auto bytes = bi::read_file_nofollow(entry->entry_dir / kBaselineCopyName, kBaselineFileLimit + 1);
    if (!bytes || bytes->size() != record->size_bytes || sha256_hex(*bytes) != record->baseline_sha256) {
      return std::unexpected(bi::make_error(bi::kMsgRestoreCopyCorrupt));
    }
    content = std::move(*bytes);
  }

  std::optional<std::string> current;
  auto parent = jail_open_parent_dir(target_jail, target_path, false);
  if (parent) {
    auto bytes = jail_read_file_limited(*parent, kJailReadLimit);
    if (bytes) {
      current = std::move(*bytes);
    } else if (bytes.error().kind != IoErrorKind::NotFound) {
      return std::unexpected(bi::baseline_io_error(bytes.error()));
    }
  } else if (parent.error().kind != IoErrorKind::NotFound) {
    return std::unexpected(bi::baseline_io_error(parent.error()));
  }
  const std::string current_digest = current ? sha256_hex(*current) : std::string(kMissingTargetDigest);
  if (!record->expected_sha256 || *record->expected_sha256 != current_digest) return std::unexpected(d::conflict());
  if (!parent) return std::unexpected(d::replace_failed(parent.error()));

  std::optional<std::string_view> expected;
  if (current) expected = *current;
  if (auto r = jail_write_expected(*parent, expected, content); !r) return std::unexpected(d::replace_failed(r.error()));

  if (auto r = d::settle(entry->entry_dir, std::move(*record)); !r) return std::unexpected(r.error());
  return AppliedChange{sha256_hex(content), content.size(), true};
}

}  // namespace hadrel::util
