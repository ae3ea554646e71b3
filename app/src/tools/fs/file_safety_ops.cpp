#include <hadrel_lib/tools/fs/file_safety_ops.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <hadrel_agent_core/context/document_append_guard.hpp>
#include <hadrel_util/file_safety.hpp>
#include <hadrel_util/file_status.hpp>
#include <hadrel_util/jail_dir.hpp>
#include <hadrel_util/staged_publication.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_util/unique_fd.hpp>
#include <hadrel_util/write_locks.hpp>

namespace hadrel::app::tools_fs {

namespace file_safety_ops_detail {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::size_t kCompareChunk = 65'536;

BackupStatus status_of(util::BackupOutcome outcome) {
  switch (outcome) {
    case util::BackupOutcome::Written:
      return BackupStatus::backed_up;
    case util::BackupOutcome::SkippedTooLarge:
      return BackupStatus::too_large;
    case util::BackupOutcome::SkippedBakName:
      break;
  }
  return BackupStatus::not_applicable;
}

std::expected<util::PathWriteGuard, std::string> lock_file_path(const std::string& path) {
  auto key = util::resolve_target_path(path);
  if (!key) return std::unexpected(key.error());
  return util::acquire_path_write_lock(*key);
}

util::IoResult<void> write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The open file holds exactly `expected`, read in chunks; false on any difference.
std::expected<bool, std::string> content_equals(int fd, std::string_view expected) {
  char buffer[kCompareChunk];
  std::size_t offset = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::IoError::from_errno(errno).text());
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (offset + got > expected.size()) return false;
    if (std::memcmp(buffer, expected.data() + offset, got) != 0) return false;
    offset += got;
  }
  return offset == expected.size();
}

std::expected<BackupStatus, std::string> write_if_unchanged_plain(const std::string& path, std::string_view expected,
                                                                  std::string_view new_text) {
  auto guard = lock_file_path(path);
  if (!guard) return std::unexpected(guard.error());
  auto staged = util::stage_temp_next_to(path, new_text);
  if (!staged) return std::unexpected(staged.error());

  util::FileStatus before;
  {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::unexpected(util::file_changed_message());
    auto st = util::file_status_of_fd(fd.get());
    if (!st || st->size != expected.size()) return std::unexpected(util::file_changed_message());
    before = *st;
    auto same = content_equals(fd.get(), expected);
    if (!same) return std::unexpected(same.error());
    if (!*same) return std::unexpected(util::file_changed_message());
    auto after = util::file_status_of_fd(fd.get());
    if (!after || !util::file_stamps_equal(before, *after)) return std::unexpected(util::file_changed_message());
  }
  auto backup = util::write_backup_copy(path, expected);
  if (!backup) return std::unexpected(backup.error());
  auto now = util::file_status_of_path(path, true);
  if (!now || !util::file_stamps_equal(before, *now)) return std::unexpected(util::file_changed_message());
  if (auto r = staged->sync(); !r) return std::unexpected(util::user_io_error_text(r.error()));
  if (auto r = staged->persist(path); !r) return std::unexpected(util::user_io_error_text(r.error()));
  return status_of(*backup);
}

std::expected<BackupStatus, std::string> write_if_unchanged_jailed(const std::string& path, std::string_view expected,
                                                                   std::string_view new_text,
                                                                   const std::string& jail_root) {
  auto jail = util::open_jail_root(jail_root);
  if (!jail) return std::unexpected(jail.error().text());
  auto parent = util::jail_open_parent_dir(*jail, path, false);
  if (!parent) return std::unexpected(parent.error().text());
  auto current = util::jail_read_file_limited(*parent, util::kJailReadLimit);
  if (!current) return std::unexpected(current.error().text());
  if (*current != expected) return std::unexpected(std::string("file changed; read again before editing"));
  auto backup = util::jail_write_backup(*parent, expected);
  if (!backup) return std::unexpected(backup.error().text());
  if (auto r = util::jail_write_expected(*parent, expected, new_text); !r) return std::unexpected(r.error().text());
  return status_of(*backup);
}

// Reads at most the backup limit plus one byte, so growth since the size was read shows.
std::expected<std::string, std::string> read_backup_source(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(util::IoError::from_errno(errno).text());
  std::string out;
  char buffer[65'536];
  while (out.size() <= util::kBackupSizeLimit) {
    const std::size_t want = std::min<std::size_t>(sizeof buffer, util::kBackupSizeLimit + 1 - out.size());
    ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::IoError::from_errno(errno).text());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<WriteFileOutcome, std::string> write_plain(const WriteTextRequest& request, std::string_view content) {
  const std::string& path = request.path;
  auto guard = lock_file_path(path);
  if (!guard) return std::unexpected(guard.error());
  auto first = util::file_status_of_path(path, true);
  bool exists = true;
  if (!first) {
    if (first.error().kind != util::IoErrorKind::NotFound) return std::unexpected(first.error().text());
    exists = false;
  }
  if (exists && request.protect_baseline) {
    if (auto r = util::create_baseline_locked(request.store, path); !r) return std::unexpected(r.error().message);
  }
  if (request.append) {
    // The path was resolved with its links; a link planted since then is not followed.
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666));
    if (!fd) return std::unexpected(util::user_io_error_text(util::IoError::from_errno(errno)));
    if (auto r = write_all_fd(fd.get(), content); !r) return std::unexpected(util::user_io_error_text(r.error()));
    return WriteFileOutcome{BackupStatus::not_applicable, !exists};
  }
  BackupStatus backup = BackupStatus::not_applicable;
  auto again = util::file_status_of_path(path, true);
  if (!again && again.error().kind != util::IoErrorKind::NotFound) return std::unexpected(again.error().text());
  if (again && again->is_regular()) {
    auto target = util::backup_path_for(path, again->size);
    if (!target) {
      backup = status_of(target.error());
    } else {
      auto old = read_backup_source(path);
      if (!old) return std::unexpected(old.error());
      auto written = util::write_backup_copy(path, *old);
      if (!written) return std::unexpected(written.error());
      backup = status_of(*written);
    }
  }
  auto staged = util::stage_temp_next_to(path, content);
  if (!staged) return std::unexpected(staged.error());
  if (auto r = staged->sync(); !r) return std::unexpected(util::user_io_error_text(r.error()));
  if (auto r = staged->persist(path); !r) return std::unexpected(util::user_io_error_text(r.error()));
  return WriteFileOutcome{backup, !exists};
}

std::expected<WriteFileOutcome, std::string> write_jailed(const WriteTextRequest& request, std::string_view content) {
  auto jail = util::open_jail_root(*request.jail_root);
  if (!jail) return std::unexpected(jail.error().text());
  auto parent = util::jail_open_parent_dir(*jail, request.path, true);
  if (!parent) return std::unexpected(parent.error().text());
  std::optional<std::string> current;
  if (auto read = util::jail_read_file_limited(*parent, util::kJailReadLimit); read) {
    current = std::move(*read);
  } else if (read.error().kind != util::IoErrorKind::NotFound) {
    return std::unexpected(read.error().text());
  }
  if (current && request.protect_baseline) {
    if (auto r = util::create_baseline_in_jail_locked(request.store, *jail, request.path); !r) {
      return std::unexpected(r.error().message);
    }
  }
  if (request.append) {
    if (current) {
      if (!util::is_valid_utf8(*current)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
      if (auto refusal = agent_core::guard_closed_document_append(request.path, *current, content)) {
        return std::unexpected(*refusal);
      }
    }
    int flags = O_WRONLY | O_APPEND;
    if (!current) flags |= O_CREAT | O_EXCL;
    auto fd = util::jail_openat_file(parent->dir.get(), parent->name, flags);
    if (!fd) return std::unexpected(util::user_io_error_text(fd.error()));
    if (auto r = write_all_fd(fd->get(), content); !r) return std::unexpected(util::user_io_error_text(r.error()));
    if (::fsync(fd->get()) != 0) return std::unexpected(util::user_io_error_text(util::IoError::from_errno(errno)));
    return WriteFileOutcome{BackupStatus::not_applicable, !current};
  }
  BackupStatus backup = BackupStatus::not_applicable;
  if (current) {
    auto written = util::jail_write_backup(*parent, *current);
    if (!written) return std::unexpected(written.error().text());
    backup = status_of(*written);
  }
  std::optional<std::string_view> expected;
  if (current) expected = *current;
  auto created = util::jail_write_expected(*parent, expected, content);
  if (!created) return std::unexpected(created.error().text());
  return WriteFileOutcome{backup, *created};
}

}  // namespace file_safety_ops_detail

std::expected<BackupStatus, std::string> write_text_if_unchanged(const std::string& path, std::string_view expected,
                                                                 std::string_view new_text,
                                                                 const std::optional<std::string>& jail_root) {
  if (jail_root) return file_safety_ops_detail::write_if_unchanged_jailed(path, expected, new_text, *jail_root);
  return file_safety_ops_detail::write_if_unchanged_plain(path, expected, new_text);
}

std::expected<void, std::string> protect_file_baseline(const std::string& path, const util::FileBaselineStore& store,
                                                       const std::optional<std::string>& jail_root) {
  if (jail_root) {
    auto jail = util::open_jail_root(*jail_root);
    if (!jail) return std::unexpected(jail.error().text());
    if (auto r = util::create_baseline_in_jail_locked(store, *jail, path); !r) return std::unexpected(r.error().message);
    return {};
  }
  auto guard = file_safety_ops_detail::lock_file_path(path);
  if (!guard) return std::unexpected(guard.error());
  if (auto r = util::create_baseline_locked(store, path); !r) return std::unexpected(r.error().message);
  return {};
}

std::expected<WriteFileOutcome, std::string> write_text_file(const WriteTextRequest& request) {
  namespace d = file_safety_ops_detail;
  std::string with_bom;
  std::string_view content = request.content;
  if (request.byte_order_mark && !request.append && !content.starts_with(d::kBom)) {
    with_bom.reserve(content.size() + d::kBom.size());
    with_bom.append(d::kBom);
    with_bom.append(content);
    content = with_bom;
  }
  if (request.jail_root) return d::write_jailed(request, content);
  return d::write_plain(request, content);
}

}  // namespace hadrel::app::tools_fs
