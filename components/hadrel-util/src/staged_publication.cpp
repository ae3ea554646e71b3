#include <hadrel_util/staged_publication.hpp>

#include <cerrno>

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <hadrel_util/file_safety.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::util {

namespace staged_publication_detail {

namespace fs = std::filesystem;

IoError denied(const char* message) { return IoError::make(IoErrorKind::PermissionDenied, message); }

IoResult<void> write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<void> fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

IoResult<void> fsync_dir_path(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  UniqueFd owned(fd);
  return fsync_fd(fd);
}

// Exclusive rename; file systems without RENAME_NOREPLACE fall back to link + unlink.
int rename_noreplace_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return -1;
  ::unlinkat(from_dir, from, 0);
  return 0;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Component-wise: `inner` equals `outer` or lies beneath it.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto a = inner.lexically_normal();
  auto b = outer.lexically_normal();
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi) {
    if (bi->empty()) continue;
    if (ai == a.end() || *ai != *bi) return false;
    ++ai;
  }
  return true;
}

std::string random_alphanumeric(std::size_t n) {
  static constexpr std::string_view kAlnum = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  while (out.size() < n) {
    unsigned char buf[16];
    if (RAND_bytes(buf, sizeof buf) != 1) std::abort();  // no weaker fallback for names of user files
    for (unsigned char b : buf) {
      if (b < 248 && out.size() < n) out += kAlnum[b % kAlnum.size()];  // 248 = 4 * 62: unbiased
    }
  }
  return out;
}

constexpr int kTempNameAttempts = 128;

}  // namespace staged_publication_detail

namespace spd = staged_publication_detail;

// ---- jailed publication ----

StagedFile::StagedFile(std::string target, std::string stage, UniqueFd dir, UniqueFd file)
    : target_name_(std::move(target)), stage_name_(std::move(stage)), dir_(std::move(dir)), file_(std::move(file)) {}

StagedFile::~StagedFile() {
  if (dir_.valid() && !published_) ::unlinkat(dir_.get(), stage_name_.c_str(), 0);
}

IoResult<StagedFile> StagedFile::begin(const JailParent& parent) {
  if (spd::has_nul(parent.name)) return std::unexpected(spd::denied("invalid target name"));
  std::string stage = std::string(kStagePrefix) + generate_nanoid(21);
  auto file = jail_openat_file(parent.dir.get(), stage, O_WRONLY | O_CREAT | O_EXCL);
  if (!file) return std::unexpected(file.error());
  int dup = ::fcntl(parent.dir.get(), F_DUPFD_CLOEXEC, 3);
  if (dup < 0) {
    int err = errno;
    ::unlinkat(parent.dir.get(), stage.c_str(), 0);
    return std::unexpected(IoError::from_errno(err));
  }
  return StagedFile(parent.name, std::move(stage), UniqueFd(dup), std::move(*file));
}

IoResult<void> StagedFile::write_all(std::string_view bytes) { return spd::write_fully(file_.get(), bytes); }

IoResult<void> StagedFile::sync() { return spd::fsync_fd(file_.get()); }

IoResult<void> StagedFile::verify() {
  auto written = jail_check_regular_file(file_.get());
  if (!written) return std::unexpected(written.error());
  auto again = jail_openat_file(dir_.get(), stage_name_, O_RDONLY);
  if (!again) return std::unexpected(again.error());
  auto current = jail_check_regular_file(again->get());
  if (!current) return std::unexpected(current.error());
  if (current->device != written->device || current->inode != written->inode) {
    return std::unexpected(spd::denied("staged file changed before publication"));
  }
  written_ = *written;
  verified_ = true;
  return {};
}

IoResult<void> StagedFile::publish(PublishMode mode) {
  if (!verified_) {
    auto v = verify();
    if (!v) return v;
  }
  if (mode == PublishMode::Create) {
    // Never a moment with two names for one file: a crash here leaves the
    // target either absent or complete, and no second link that would make
    // the next replace refuse it.
    if (spd::rename_noreplace_at(dir_.get(), stage_name_.c_str(), dir_.get(), target_name_.c_str()) != 0) {
      return std::unexpected(IoError::from_errno(errno));
    }
  } else {
    auto target = jail_openat_file(dir_.get(), target_name_, O_RDONLY);
    if (!target) return std::unexpected(target.error());
    auto checked = jail_check_regular_file(target->get());
    if (!checked) return std::unexpected(checked.error());
    if (::renameat(dir_.get(), stage_name_.c_str(), dir_.get(), target_name_.c_str()) != 0) {
      return std::unexpected(IoError::from_errno(errno));
    }
  }
  published_ = true;
  return {};
}

IoResult<void> StagedFile::sync_dir() { return spd::fsync_fd(dir_.get()); }

IoResult<void> staged_publish(const JailParent& parent, std::string_view bytes, PublishMode mode) {
  auto staged = StagedFile::begin(parent);
  if (!staged) return std::unexpected(staged.error());
  if (auto r = staged->write_all(bytes); !r) return r;
  if (auto r = staged->sync(); !r) return r;
  if (auto r = staged->verify(); !r) return r;
  if (auto r = staged->publish(mode); !r) return r;
  return staged->sync_dir();
}

IoResult<bool> jail_write_file(const JailParent& parent, std::string_view bytes) {
  PublishMode mode = PublishMode::Replace;
  {
    auto existing = jail_open_regular_file(parent, O_RDONLY);  // closed at the end of this block
    if (!existing) {
      if (existing.error().kind != IoErrorKind::NotFound) return std::unexpected(existing.error());
      mode = PublishMode::Create;
    }
  }
  if (auto r = staged_publish(parent, bytes, mode); !r) return std::unexpected(r.error());
  return mode == PublishMode::Create;
}

IoResult<bool> jail_write_expected(const JailParent& parent, std::optional<std::string_view> expected,
                                   std::string_view bytes) {
  if (!expected) {
    if (auto r = staged_publish(parent, bytes, PublishMode::Create); !r) return std::unexpected(r.error());
    return true;
  }
  auto current = jail_read_file_limited(parent, kJailReadLimit);
  if (!current) return std::unexpected(current.error());
  if (*current != *expected) return std::unexpected(spd::denied("file changed; prepare/read again before replacing"));
  if (auto r = staged_publish(parent, bytes, PublishMode::Replace); !r) return std::unexpected(r.error());
  return false;
}

IoResult<BackupOutcome> jail_write_backup(const JailParent& target, std::string_view previous) {
  if (target.name.ends_with(".bak")) return BackupOutcome::SkippedBakName;
  if (previous.size() > kBackupSizeLimit) return BackupOutcome::SkippedTooLarge;
  const std::string dir_name(kBackupDirName);
  if (::mkdirat(target.dir.get(), dir_name.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(IoError::from_errno(errno));
  }
  int fd = ::openat(target.dir.get(), dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ENOTDIR) {  // a link opened as a directory: report the link
      auto st = file_status_at(target.dir.get(), dir_name.c_str());
      if (st && st->is_symlink()) err = ELOOP;
    }
    return std::unexpected(IoError::from_errno(err));
  }
  JailParent backup{target.name + ".bak", UniqueFd(fd)};
  auto written = jail_write_file(backup, previous);
  if (!written) return std::unexpected(written.error());
  return BackupOutcome::Written;
}

IoResult<bool> confined_write_file(const std::filesystem::path& confinement,
                                   const std::optional<std::filesystem::path>& jail, std::string_view path,
                                   std::string_view bytes) {
  std::filesystem::path root = confinement;
  if (jail) {
    if (spd::lies_within(*jail, confinement)) {
      root = *jail;
    } else if (!spd::lies_within(confinement, *jail)) {
      return std::unexpected(IoError::make(IoErrorKind::Other, "write confinement and jail do not overlap"));
    }
  }
  auto dir = open_jail_root(root.string());
  if (!dir) return std::unexpected(dir.error());
  auto parent = jail_open_parent_dir(*dir, path, true);
  if (!parent) return std::unexpected(parent.error());
  return jail_write_file(*parent, bytes);
}

// ---- plain-path temporary files ----

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    persisted_ = other.persisted_;
    other.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() noexcept {
  if (!persisted_ && !path_.empty() && fd_.valid()) ::unlink(path_.c_str());
  fd_.reset();
}

IoResult<TempFile> TempFile::create_in(const std::filesystem::path& dir) {
  for (int attempt = 0; attempt < spd::kTempNameAttempts; ++attempt) {
    auto path = dir / (".tmp" + spd::random_alphanumeric(6));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempFile(std::move(path), UniqueFd(fd));
    if (errno == EINTR) continue;
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
  }
  return std::unexpected(IoError::make(IoErrorKind::AlreadyExists, "too many temporary files exist"));
}

IoResult<void> TempFile::write_all(std::string_view bytes) { return spd::write_fully(fd_.get(), bytes); }

IoResult<void> TempFile::sync() { return spd::fsync_fd(fd_.get()); }

IoResult<void> TempFile::persist(const std::filesystem::path& dest) {
  if (::rename(path_.c_str(), dest.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  persisted_ = true;
  return spd::fsync_dir_path(dest.parent_path());
}

IoResult<void> TempFile::persist_noclobber(const std::filesystem::path& dest) {
  if (spd::rename_noreplace_at(AT_FDCWD, path_.c_str(), AT_FDCWD, dest.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  persisted_ = true;
  return spd::fsync_dir_path(dest.parent_path());
}

std::expected<TempFile, std::string> stage_temp_next_to(const std::filesystem::path& target, std::string_view bytes) {
  if (!target.has_relative_path()) return std::unexpected(std::string("目标路径没有父目录"));
  auto temp = TempFile::create_in(target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path());
  if (!temp) return std::unexpected(temp.error().text());
  if (auto r = temp->write_all(bytes); !r) {
    auto with_path = IoError::make(r.error().kind, fmt::format("{} at path \"{}\"", r.error().text(), temp->path().string()));
    return std::unexpected(user_io_error_text(with_path));
  }
  return std::move(*temp);
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  auto temp = stage_temp_next_to(target, bytes);
  if (!temp) return std::unexpected(temp.error());
  if (auto r = temp->sync(); !r) return std::unexpected(user_io_error_text(r.error()));
  if (auto r = temp->persist(target); !r) return std::unexpected(user_io_error_text(r.error()));
  return {};
}

std::expected<std::filesystem::path, BackupOutcome> backup_path_for(const std::filesystem::path& target,
                                                                    std::uint64_t previous_size) {
  if (!target.has_relative_path() || !target.has_filename()) return std::unexpected(BackupOutcome::SkippedBakName);
  std::string name = target.filename().string();
  if (name == "." || name == ".." || !is_valid_utf8(name) || name.ends_with(".bak")) {
    return std::unexpected(BackupOutcome::SkippedBakName);
  }
  if (previous_size > kBackupSizeLimit) return std::unexpected(BackupOutcome::SkippedTooLarge);
  return target.parent_path() / kBackupDirName / (name + ".bak");
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("创建备份目录失败：{}", IoError::from_errno(errno).text()));
  }
  auto st = file_status_of_path(dir, false);
  if (!st) return std::unexpected(st.error().text());
  if (!st->is_directory()) {
    std::string name = dir.filename().string();
    if (name.empty()) name = "备份目录";
    return std::unexpected(fmt::format("写前备份失败：{} 必须是普通目录，不能是符号链接或目录联接。", name));
  }
  return {};
}

std::expected<BackupOutcome, std::string> write_backup_copy(const std::filesystem::path& target,
                                                            std::string_view previous) {
  auto backup = backup_path_for(target, previous.size());
  if (!backup) return backup.error();
  auto dir = backup->parent_path();
  if (auto r = ensure_private_dir(dir); !r) return std::unexpected(r.error());
  auto temp = TempFile::create_in(dir);
  if (!temp) return std::unexpected(temp.error().text());
  if (auto r = temp->write_all(previous); !r) return std::unexpected(fmt::format("写前备份失败：{}", r.error().text()));
  if (auto r = temp->sync(); !r) return std::unexpected(fmt::format("写前备份失败：{}", r.error().text()));
  if (auto r = temp->persist(*backup); !r) return std::unexpected(fmt::format("写前备份失败：{}", r.error().text()));
  return BackupOutcome::Written;
}

}  // namespace hadrel::util
