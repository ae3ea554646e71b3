#include <hadrel_util/jail_dir.hpp>

#include <cerrno>
#include <memory>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hadrel::util {

namespace jail_dir_detail {

constexpr int kJailOpenFlags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
constexpr int kJailDirFlags = kJailOpenFlags | O_RDONLY | O_DIRECTORY;

IoError denied(const char* message) { return IoError::make(IoErrorKind::PermissionDenied, message); }

int retry_openat(int dir_fd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Splits on '/', dropping empty and "." components; `absolute` tells whether
// the text began with a separator.
std::vector<std::string_view> split_components(std::string_view path, bool& absolute) {
  absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view comp = path.substr(pos, end - pos);
    if (!comp.empty() && comp != ".") out.push_back(comp);
    pos = end + 1;
  }
  return out;
}

std::string join_components(const std::vector<std::string_view>& comps) {
  std::string out;
  for (auto c : comps) {
    out += '/';
    out += c;
  }
  return out.empty() ? std::string("/") : out;
}

// The validated relative components of `path` inside the jail.
IoResult<std::vector<std::string>> relative_components(const JailDir& jail, std::string_view path) {
  bool absolute = false;
  auto comps = split_components(path, absolute);
  std::size_t skip = 0;
  if (absolute) {
    bool root_absolute = false;
    auto root = split_components(jail.path(), root_absolute);
    if (comps.size() < root.size()) return std::unexpected(denied("path escapes jail"));
    for (std::size_t i = 0; i < root.size(); ++i) {
      if (comps[i] != root[i]) return std::unexpected(denied("path escapes jail"));
    }
    skip = root.size();
  }
  std::vector<std::string> out;
  for (std::size_t i = skip; i < comps.size(); ++i) {
    if (comps[i] == "..") return std::unexpected(denied("path escapes jail"));
    out.emplace_back(comps[i]);
  }
  return out;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

IoResult<UniqueFd> dup_fd(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return std::unexpected(IoError::from_errno(errno));
  return UniqueFd(d);
}

IoResult<UniqueFd> open_dir_at(int dir_fd, const std::string& name) {
  int fd = retry_openat(dir_fd, name.c_str(), kJailDirFlags, 0);
  if (fd < 0) {
    int err = errno;
    // Linux reports a link opened as a directory as ENOTDIR; name it for what it is.
    if (err == ENOTDIR) {
      auto st = file_status_at(dir_fd, name.c_str());
      if (st && st->is_symlink()) err = ELOOP;
    }
    return std::unexpected(IoError::from_errno(err));
  }
  return UniqueFd(fd);
}

// Walks `comps` from a duplicate of `start`, creating each directory first when asked.
IoResult<UniqueFd> walk_dirs(int start, const std::vector<std::string>& comps, std::size_t count, bool create) {
  auto cur = dup_fd(start);
  if (!cur) return cur;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = comps[i];
    if (create) {
      if (has_nul(name)) return std::unexpected(denied("invalid jailed directory"));
      if (::mkdirat(cur->get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(IoError::from_errno(errno));
      }
    } else if (has_nul(name)) {
      return std::unexpected(denied("invalid jailed file name"));
    }
    auto next = open_dir_at(cur->get(), name);
    if (!next) return next;
    *cur = std::move(*next);
  }
  return cur;
}

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

IoResult<DirStream> open_dir_stream(int dir_fd) {
  int fd = retry_openat(dir_fd, ".", kJailDirFlags, 0);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  return DirStream(d);
}

// Next entry name other than "." and ".."; nullopt at the end.
IoResult<std::optional<std::string>> next_entry(DIR* d) {
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) return std::unexpected(IoError::from_errno(errno));
      return std::optional<std::string>();
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    return std::optional<std::string>(std::string(name));
  }
}

// A directory being emptied during tree removal.
struct RemovalFrame {
  UniqueFd dir;
  DirStream stream;
  std::string name;  // name of this directory in the frame below (or the parent)
};

// Opens `name` under `parent_fd` for removal: a directory frame, or nullopt when
// the name was gone or was removed here as a non-directory.
IoResult<std::optional<RemovalFrame>> open_for_removal(int parent_fd, const std::string& name) {
  int fd = retry_openat(parent_fd, name.c_str(), kJailDirFlags, 0);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return std::optional<RemovalFrame>();
    if (err == ELOOP || err == ENOTDIR) {
      if (::unlinkat(parent_fd, name.c_str(), 0) != 0) return std::unexpected(IoError::from_errno(errno));
      return std::optional<RemovalFrame>();
    }
    return std::unexpected(IoError::from_errno(err));
  }
  UniqueFd dir(fd);
  auto stream = open_dir_stream(dir.get());
  if (!stream) return std::unexpected(stream.error());
  return std::optional<RemovalFrame>(RemovalFrame{std::move(dir), std::move(*stream), name});
}

// Removes `name` under `parent_fd` depth-first with an explicit stack.
IoResult<void> remove_tree_at(int parent_fd, const std::string& name) {
  if (has_nul(name)) return std::unexpected(denied("invalid directory name"));
  auto first = open_for_removal(parent_fd, name);
  if (!first) return std::unexpected(first.error());
  if (!*first) return {};
  std::vector<RemovalFrame> stack;
  stack.push_back(std::move(**first));
  while (!stack.empty()) {
    RemovalFrame& top = stack.back();
    auto entry = next_entry(top.stream.get());
    if (!entry) return std::unexpected(entry.error());
    if (*entry) {
      auto child = open_for_removal(top.dir.get(), **entry);
      if (!child) return std::unexpected(child.error());
      if (*child) stack.push_back(std::move(**child));
      continue;
    }
    std::string done = std::move(top.name);
    stack.pop_back();
    int holder = stack.empty() ? parent_fd : stack.back().dir.get();
    if (::unlinkat(holder, done.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace jail_dir_detail

namespace jail_dd = jail_dir_detail;

IoResult<JailDir> open_jail_root(std::string_view path) {
  if (path.empty()) return std::unexpected(IoError::make(IoErrorKind::InvalidInput, "cannot make an empty path absolute"));
  std::string absolute_text;
  if (path.front() != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    absolute_text = cwd.string() + "/" + std::string(path);
  } else {
    absolute_text = std::string(path);
  }
  bool absolute = false;
  auto comps = jail_dd::split_components(absolute_text, absolute);
  int root = jail_dd::retry_openat(AT_FDCWD, "/", jail_dd::kJailDirFlags, 0);
  if (root < 0) return std::unexpected(IoError::from_errno(errno));
  UniqueFd cur(root);
  for (auto comp : comps) {
    if (comp == "..") return std::unexpected(jail_dd::denied("invalid jail root"));
    std::string name(comp);
    if (jail_dd::has_nul(name)) return std::unexpected(jail_dd::denied("invalid jail root"));
    auto next = jail_dd::open_dir_at(cur.get(), name);
    if (!next) return std::unexpected(next.error());
    cur = std::move(*next);
  }
  return JailDir(jail_dd::join_components(comps), std::move(cur));
}

IoResult<std::filesystem::path> jail_relative_path(const JailDir& jail, std::string_view path) {
  auto comps = jail_dd::relative_components(jail, path);
  if (!comps) return std::unexpected(comps.error());
  std::filesystem::path out;
  for (const auto& c : *comps) out /= c;
  return out;
}

IoResult<std::string> jail_display_path(const JailDir& jail, std::string_view path) {
  auto comps = jail_dd::relative_components(jail, path);
  if (!comps) return std::unexpected(comps.error());
  std::string out = jail.path();
  for (const auto& c : *comps) {
    if (out.empty() || out.back() != '/') out += '/';
    out += c;
  }
  return out;
}

IoResult<JailParent> jail_open_parent_dir(const JailDir& jail, std::string_view path, bool create_missing) {
  auto comps = jail_dd::relative_components(jail, path);
  if (!comps) return std::unexpected(comps.error());
  if (comps->empty()) return std::unexpected(jail_dd::denied("file name required"));
  auto dir = jail_dd::walk_dirs(jail.fd(), *comps, comps->size() - 1, create_missing);
  if (!dir) return std::unexpected(dir.error());
  return JailParent{std::move(comps->back()), std::move(*dir)};
}

IoResult<UniqueFd> jail_openat_file(int dir_fd, std::string_view name, int access_flags) {
  // A separator or ".." would make the kernel walk more than one component.
  if (jail_dd::has_nul(name) || name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return std::unexpected(jail_dd::denied("invalid jailed file name"));
  }
  std::string n(name);
  int fd = jail_dd::retry_openat(dir_fd, n.c_str(), jail_dd::kJailOpenFlags | access_flags, 0600);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return UniqueFd(fd);
}

IoResult<FileStatus> jail_check_regular_file(int fd) {
  auto st = file_status_of_fd(fd);
  if (!st) return st;
  if (!st->is_regular() || st->link_count != 1) {
    return std::unexpected(jail_dd::denied("jailed I/O requires a regular file without hard links"));
  }
  return st;
}

IoResult<UniqueFd> jail_open_regular_file(const JailParent& parent, int access_flags) {
  auto fd = jail_openat_file(parent.dir.get(), parent.name, access_flags);
  if (!fd) return fd;
  auto st = jail_check_regular_file(fd->get());
  if (!st) return std::unexpected(st.error());  // fd closes on return
  return fd;
}

IoResult<std::string> jail_read_file_limited(const JailParent& parent, std::uint64_t limit) {
  auto fd = jail_open_regular_file(parent, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  auto st = file_status_of_fd(fd->get());
  if (!st) return std::unexpected(st.error());
  if (st->size > limit) return std::unexpected(IoError::make(IoErrorKind::InvalidData, "jailed file exceeds read limit"));
  std::string out;
  out.reserve(static_cast<std::size_t>(st->size));
  char buf[65536];
  const std::uint64_t cap = limit + 1;
  while (out.size() < cap) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, cap - out.size()));
    ssize_t n = ::read(fd->get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > limit) {
    return std::unexpected(IoError::make(IoErrorKind::InvalidData, "jailed file grew beyond read limit"));
  }
  return out;
}

IoResult<std::string> jail_read_file(const JailDir& jail, std::string_view path) {
  auto parent = jail_open_parent_dir(jail, path, false);
  if (!parent) return std::unexpected(parent.error());
  return jail_read_file_limited(*parent, kJailReadLimit);
}

IoResult<FileStatus> jail_stat_file(const JailDir& jail, std::string_view path) {
  auto parent = jail_open_parent_dir(jail, path, false);
  if (!parent) return std::unexpected(parent.error());
  auto fd = jail_open_regular_file(*parent, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return file_status_of_fd(fd->get());
}

IoResult<void> jail_remove_file(const JailParent& parent) {
  {
    auto fd = jail_open_regular_file(parent, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
  }
  if (::unlinkat(parent.dir.get(), parent.name.c_str(), 0) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<void> jail_remove_tree(const JailDir& jail, std::string_view path) {
  auto parent = jail_open_parent_dir(jail, path, false);
  if (!parent) {
    if (parent.error().kind == IoErrorKind::NotFound) return {};  // no parent, no tree
    return std::unexpected(parent.error());
  }
  return jail_dd::remove_tree_at(parent->dir.get(), parent->name);
}

IoResult<std::vector<JailEntry>> jail_list_dir(const JailDir& jail, std::string_view path, std::size_t max_entries) {
  auto comps = jail_dd::relative_components(jail, path);
  if (!comps) return std::unexpected(comps.error());
  auto dir = jail_dd::walk_dirs(jail.fd(), *comps, comps->size(), false);
  if (!dir) return std::unexpected(dir.error());
  auto stream = jail_dd::open_dir_stream(dir->get());
  if (!stream) return std::unexpected(stream.error());
  std::vector<JailEntry> out;
  std::size_t examined = 0;
  while (examined < kJailListScanLimit) {
    errno = 0;
    dirent* ent = ::readdir(stream->get());
    if (ent == nullptr) {
      if (errno != 0) return std::unexpected(IoError::from_errno(errno));
      break;
    }
    ++examined;
    std::string_view name(ent->d_name);
    if (name != "." && name != "..") {
      // Look before opening so device nodes are never opened by a listing.
      auto pre = file_status_at(dir->get(), ent->d_name);
      if (pre && (pre->is_directory() || pre->is_regular())) {
        int fd = jail_dd::retry_openat(dir->get(), ent->d_name, jail_dd::kJailOpenFlags | O_RDONLY, 0);
        if (fd >= 0) {
          UniqueFd owned(fd);
          auto st = file_status_of_fd(fd);
          if (st && st->is_directory()) {
            out.push_back(JailEntry{std::string(name), true});
          } else if (st && st->is_regular() && st->link_count == 1) {
            out.push_back(JailEntry{std::string(name), false});
          }
        }
      }
    }
    if (out.size() >= max_entries) break;
  }
  return out;
}

IoResult<JailDir> jail_open_subdir(const JailDir& jail, std::string_view path) {
  auto comps = jail_dd::relative_components(jail, path);
  if (!comps) return std::unexpected(comps.error());
  auto display = jail_display_path(jail, path);
  if (!display) return std::unexpected(display.error());
  auto dir = jail_dd::walk_dirs(jail.fd(), *comps, comps->size(), true);
  if (!dir) return std::unexpected(dir.error());
  return JailDir(std::move(*display), std::move(*dir));
}

}  // namespace hadrel::util
