// New file content is never written in place: it is written fully into a file
// in the target's directory, flushed, and put under the target's name by one
// atomic rename (or exclusive rename/link), then the directory is flushed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_util/file_status.hpp>
#include <hadrel_util/io_error.hpp>
#include <hadrel_util/jail_dir.hpp>
#include <hadrel_util/unique_fd.hpp>

namespace hadrel::util {

// Previous content above this size gets no write-before backup (8 MiB).
inline constexpr std::uint64_t kBackupSizeLimit = 8'388'608;
inline constexpr std::string_view kStagePrefix = ".hadrel-stage-";
inline constexpr std::string_view kBackupDirName = ".hadrel-bak";

enum class PublishMode {
  Create,   // the target name must not exist
  Replace,  // the target must be a regular file with one hard link
};

enum class BackupOutcome { Written, SkippedBakName, SkippedTooLarge };

// One publication through a stage file in a jailed directory, step by step.
// Dropping it before publish() removes the stage file. staged_publish() runs
// all steps; the steps are public so callers and tests can stop in between.
// Move-only; REQUIRES external synchronization.
class StagedFile {
 public:
  // Creates ".hadrel-stage-<21-char id>" exclusively beside parent.name.
  static IoResult<StagedFile> begin(const JailParent& parent);
  StagedFile(StagedFile&&) noexcept = default;
  StagedFile& operator=(StagedFile&&) = delete;  // would orphan an unpublished stage file
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  const std::string& stage_name() const noexcept { return stage_name_; }
  IoResult<void> write_all(std::string_view bytes);
  // Flushes the stage file to stable storage.
  IoResult<void> sync();
  // Requires that the stage name still holds the file that was written.
  IoResult<void> verify();
  // Gives the stage file the target name (create or replace). The stage name is gone afterwards.
  IoResult<void> publish(PublishMode mode);
  // Flushes the directory so the new name survives a crash.
  IoResult<void> sync_dir();

 private:
  StagedFile(std::string target, std::string stage, UniqueFd dir, UniqueFd file);
  std::string target_name_;
  std::string stage_name_;
  UniqueFd dir_;   // own duplicate of the parent's descriptor
  UniqueFd file_;  // the stage file, open for writing
  FileStatus written_{};
  bool verified_ = false;
  bool published_ = false;
};

IoResult<void> staged_publish(const JailParent& parent, std::string_view bytes, PublishMode mode);
// Replace when the target exists as a regular single-link file, create when it
// is missing; true when created.
IoResult<bool> jail_write_file(const JailParent& parent, std::string_view bytes);
// With expected bytes: replace only when the current content equals them.
// Without: create only. True when created.
IoResult<bool> jail_write_expected(const JailParent& parent, std::optional<std::string_view> expected,
                                   std::string_view bytes);
// One-generation copy as ".hadrel-bak/<name>.bak" beside the target.
IoResult<BackupOutcome> jail_write_backup(const JailParent& target, std::string_view previous);
// Writes under the narrower of the confinement directory and the jail; true when created.
IoResult<bool> confined_write_file(const std::filesystem::path& confinement,
                                   const std::optional<std::filesystem::path>& jail,
                                   std::string_view path, std::string_view bytes);

// A named temporary file ".tmp<6 alphanumerics>" created exclusively (mode 0600)
// in a given directory; removed when dropped unless persisted.
// Move-only; REQUIRES external synchronization.
class TempFile {
 public:
  static IoResult<TempFile> create_in(const std::filesystem::path& dir);
  TempFile(TempFile&&) noexcept = default;
  TempFile& operator=(TempFile&&) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_.get(); }
  IoResult<void> write_all(std::string_view bytes);
  // Flushes the file's content to stable storage.
  IoResult<void> sync();
  // Renames over `dest` (same file system), then flushes dest's directory.
  IoResult<void> persist(const std::filesystem::path& dest);
  // Like persist, but fails with already-exists when `dest` exists.
  IoResult<void> persist_noclobber(const std::filesystem::path& dest);

 private:
  TempFile(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  void discard() noexcept;
  std::filesystem::path path_;
  UniqueFd fd_;
  bool persisted_ = false;
};

// Temporary file beside `target` holding `bytes` (not yet flushed).
std::expected<TempFile, std::string> stage_temp_next_to(const std::filesystem::path& target, std::string_view bytes);
// Stage, flush, rename over the target, flush the directory.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// The backup path "<dir>/.hadrel-bak/<name>.bak", or the skip outcome.
std::expected<std::filesystem::path, BackupOutcome> backup_path_for(const std::filesystem::path& target,
                                                                    std::uint64_t previous_size);
// Creates one directory level (existing accepted) and requires a real directory.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);
std::expected<BackupOutcome, std::string> write_backup_copy(const std::filesystem::path& target,
                                                            std::string_view previous);

}  // namespace hadrel::util
