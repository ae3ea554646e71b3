#include <hadrel_util/file_status.hpp>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace hadrel::util {

namespace file_status_detail {

std::int64_t to_ns(const struct statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

IoResult<FileStatus> status_via_statx(int dir_fd, const char* name, int flags) {
  struct statx sx {};
  if (::statx(dir_fd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  FileStatus st;
  st.size = sx.stx_size;
  if (sx.stx_mask & STATX_MTIME) st.modified_ns = to_ns(sx.stx_mtime);
  if (sx.stx_mask & STATX_BTIME) st.created_ns = to_ns(sx.stx_btime);
  st.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.inode = sx.stx_ino;
  st.link_count = sx.stx_nlink;
  st.mode = sx.stx_mode;
  return st;
}

}  // namespace file_status_detail

bool FileStatus::is_regular() const { return S_ISREG(mode); }
bool FileStatus::is_directory() const { return S_ISDIR(mode); }
bool FileStatus::is_symlink() const { return S_ISLNK(mode); }

IoResult<FileStatus> file_status_of_fd(int fd) {
  return file_status_detail::status_via_statx(fd, "", AT_EMPTY_PATH);
}

IoResult<FileStatus> file_status_of_path(const std::filesystem::path& path, bool follow_links) {
  return file_status_detail::status_via_statx(AT_FDCWD, path.c_str(), follow_links ? 0 : AT_SYMLINK_NOFOLLOW);
}

IoResult<FileStatus> file_status_at(int dir_fd, const char* name) {
  return file_status_detail::status_via_statx(dir_fd, name, AT_SYMLINK_NOFOLLOW);
}

}  // namespace hadrel::util
