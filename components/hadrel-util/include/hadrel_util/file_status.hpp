// File status as the file-safety layer compares it: size, times, identity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <hadrel_util/io_error.hpp>

namespace hadrel::util {

struct FileStatus {
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ns;  // Unix nanoseconds; missing when not reported
  std::optional<std::int64_t> created_ns;   // birth time; missing when the file system has none
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t link_count = 0;
  std::uint32_t mode = 0;  // st_mode: type and permission bits

  bool is_regular() const;
  bool is_directory() const;
  bool is_symlink() const;
};

// Status of an open descriptor.
IoResult<FileStatus> file_status_of_fd(int fd);
// Status of a path; a final symbolic link is followed only when `follow_links`.
IoResult<FileStatus> file_status_of_path(const std::filesystem::path& path, bool follow_links);
// Status of `name` relative to `dir_fd`, never following a final link.
IoResult<FileStatus> file_status_at(int dir_fd, const char* name);

}  // namespace hadrel::util
