#include <hadrel_core/session_dirs.hpp>

#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hadrel_repos/sessions_repo.hpp>
#include <hadrel_util/unique_fd.hpp>

namespace hadrel::core {

namespace session_dirs_detail {

namespace fs = std::filesystem;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

int open_retrying(int dir_fd, const char* name, int flags) {
  int fd = -1;
  do {
    fd = ::openat(dir_fd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One directory below `dir_fd`, never through a link; none when it is missing.
util::IoResult<std::optional<util::UniqueFd>> open_below(int dir_fd, const std::string& name) {
  const int fd = open_retrying(dir_fd, name.c_str(), kDirFlags | O_NOFOLLOW);
  if (fd >= 0) return std::optional<util::UniqueFd>(util::UniqueFd(fd));
  int err = errno;
  if (err == ENOENT) return std::optional<util::UniqueFd>();
  // Linux may report a link opened as a directory as ENOTDIR; name it for what it is.
  struct stat st{};
  if (err == ENOTDIR && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    err = ELOOP;
  }
  return std::unexpected(util::IoError::from_errno(err));
}

// The data directory is the parent of `memory`; it may be reached through links.
util::IoResult<std::optional<util::JailDir>> open_sessions_root(const fs::path& memory_dir) {
  fs::path memory = memory_dir.lexically_normal();
  if (!memory.has_filename()) memory = memory.parent_path();
  const fs::path data_dir = memory.parent_path();
  if (data_dir.empty() || memory.filename().empty()) {
    return std::unexpected(util::IoError::make(util::IoErrorKind::InvalidInput, "memory directory has no parent"));
  }
  const int data_fd = open_retrying(AT_FDCWD, data_dir.c_str(), kDirFlags);
  if (data_fd < 0) {
    if (errno == ENOENT) return std::optional<util::JailDir>();
    return std::unexpected(util::IoError::from_errno(errno));
  }
  util::UniqueFd data(data_fd);
  auto memory_fd = open_below(data.get(), memory.filename().string());
  if (!memory_fd) return std::unexpected(std::move(memory_fd.error()));
  if (!*memory_fd) return std::optional<util::JailDir>();
  auto sessions_fd = open_below((*memory_fd)->get(), "sessions");
  if (!sessions_fd) return std::unexpected(std::move(sessions_fd.error()));
  if (!*sessions_fd) return std::optional<util::JailDir>();
  return std::optional<util::JailDir>(util::JailDir((memory / "sessions").string(), std::move(**sessions_fd)));
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace session_dirs_detail

util::IoResult<std::optional<util::JailDir>> open_sessions_root(const std::filesystem::path& memory_dir) {
  return session_dirs_detail::open_sessions_root(memory_dir);
}

util::IoResult<std::optional<util::JailDir>> open_session_dir(const util::JailDir& sessions_root,
                                                              std::string_view session_id) {
  if (auto valid = repos::validate_session_id(session_id); !valid)
    return std::unexpected(util::IoError::make(util::IoErrorKind::InvalidInput, valid.error().text()));
  const std::string name(session_id);
  struct stat st{};
  if (::fstatat(sessions_root.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<util::JailDir>();
    return std::unexpected(util::IoError::from_errno(errno));
  }
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(util::IoError::make(util::IoErrorKind::Other, std::string(kLinkedSessionRootText)));
  auto dir = session_dirs_detail::open_below(sessions_root.fd(), name);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return std::optional<util::JailDir>();
  return std::optional<util::JailDir>(util::JailDir(sessions_root.path() + "/" + name, std::move(**dir)));
}

util::IoResult<std::optional<util::JailDir>> open_session_dir(const std::filesystem::path& memory_dir,
                                                              std::string_view session_id) {
  if (auto valid = repos::validate_session_id(session_id); !valid)
    return std::unexpected(util::IoError::make(util::IoErrorKind::InvalidInput, valid.error().text()));
  auto root = session_dirs_detail::open_sessions_root(memory_dir);
  if (!root || !*root) return root;
  return open_session_dir(**root, session_id);
}

util::IoResult<void> remove_session_dir_entry(const util::JailDir& dir, std::string_view name) {
  const std::string entry(name);
  if (::unlinkat(dir.fd(), entry.c_str(), 0) == 0) return {};
  int err = errno;
  // Like removing a path: an empty directory goes too.
  if (err == EISDIR && ::unlinkat(dir.fd(), entry.c_str(), AT_REMOVEDIR) == 0) return {};
  if (err == EISDIR) err = errno;
  if (err == ENOENT) return {};
  return std::unexpected(util::IoError::from_errno(err));
}

util::IoResult<std::vector<std::string>> list_session_dir_names(const util::JailDir& dir) {
  const int copy = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(util::IoError::from_errno(errno));
  std::unique_ptr<DIR, session_dirs_detail::DirCloser> stream(::fdopendir(copy));
  if (!stream) {
    const int err = errno;
    ::close(copy);
    return std::unexpected(util::IoError::from_errno(err));
  }
  ::rewinddir(stream.get());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(util::IoError::from_errno(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

util::IoResult<bool> session_file_present(const std::filesystem::path& memory_dir, std::string_view session_id,
                                          std::string_view file_name) {
  auto dir = open_session_dir(memory_dir, session_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return false;
  const std::string name(file_name);
  struct stat st{};
  if (::fstatat((*dir)->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(util::IoError::from_errno(errno));
}

}  // namespace hadrel::core
