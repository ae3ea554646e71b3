// Confinement roots: every operation walks a checked relative path from the
// root's descriptor one component at a time, never following a symbolic link,
// never accepting "..", and touching only regular files with one hard link.
// All operations block on the file system; run them on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_util/file_status.hpp>
#include <hadrel_util/io_error.hpp>
#include <hadrel_util/unique_fd.hpp>

namespace hadrel::util {

// Limit of the whole-file reads of the jail (128 MiB).
inline constexpr std::uint64_t kJailReadLimit = 134'217'728;
// Entries examined at most by one listing, skipped ones included.
inline constexpr std::size_t kJailListScanLimit = 16'384;

// A directory opened as a confinement root. Safe for concurrent use: operations
// only read the root descriptor and work on their own duplicates.
class JailDir {
 public:
  JailDir(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  // Absolute path text of the root (links not resolved).
  const std::string& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_.get(); }

 private:
  std::string path_;
  UniqueFd fd_;
};

// The directory holding a jailed file, and the file's final name (never empty,
// "." or ".."). Move-only; REQUIRES external synchronization.
struct JailParent {
  std::string name;
  UniqueFd dir;
};

struct JailEntry {
  std::string name;
  bool is_dir = false;
};

IoResult<JailDir> open_jail_root(std::string_view path);
// The validated path relative to the root (may be empty for the root itself).
IoResult<std::filesystem::path> jail_relative_path(const JailDir& jail, std::string_view path);
// The jail's path followed by the relative components; touches nothing on disk.
IoResult<std::string> jail_display_path(const JailDir& jail, std::string_view path);
IoResult<JailParent> jail_open_parent_dir(const JailDir& jail, std::string_view path, bool create_missing);

// Opens one name relative to `dir_fd` with the jail flags (close-on-exec, no
// controlling terminal, no final link, non-blocking) plus `access_flags`; mode 0600.
IoResult<UniqueFd> jail_openat_file(int dir_fd, std::string_view name, int access_flags);
// Accepts only a regular file with exactly one hard link.
IoResult<FileStatus> jail_check_regular_file(int fd);
IoResult<UniqueFd> jail_open_regular_file(const JailParent& parent, int access_flags);

IoResult<std::string> jail_read_file_limited(const JailParent& parent, std::uint64_t limit);
IoResult<std::string> jail_read_file(const JailDir& jail, std::string_view path);
IoResult<FileStatus> jail_stat_file(const JailDir& jail, std::string_view path);
IoResult<void> jail_remove_file(const JailParent& parent);
// Removes a file or a whole directory tree; a missing name is success and a
// symbolic link is unlinked, never followed.
IoResult<void> jail_remove_tree(const JailDir& jail, std::string_view path);
// Unsorted; directories and single-link regular files only.
IoResult<std::vector<JailEntry>> jail_list_dir(const JailDir& jail, std::string_view path, std::size_t max_entries);
// Opens (creating when missing, mode 0700) a sub-directory as a jail of its own.
IoResult<JailDir> jail_open_subdir(const JailDir& jail, std::string_view path);

}  // namespace hadrel::util
