#include <hadrel_repos/artifact_snapshot_files.hpp>

#include <hadrel_util/digest.hpp>
#include <hadrel_util/file_status.hpp>
#include <hadrel_util/host_paths.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/jail_dir.hpp>
#include <hadrel_util/staged_publication.hpp>
#include <hadrel_util/text.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace hadrel::repos {
namespace artifact_snapshot_files_detail {

namespace fs = std::filesystem;

constexpr std::size_t kDigestPrefixLength = 12;
constexpr std::size_t kCreateTempIdLength = 10;
constexpr std::size_t kRestoreTempRandomLength = 6;
constexpr int kRestoreTempAttempts = 16;
constexpr std::string_view kTempPrefix = ".snapshot-";
constexpr std::string_view kFallbackName = "artifact";

util::IoError io_from_ec(const std::error_code& ec) { return util::IoError::from_error_code(ec); }
util::IoError io_from_errno() { return util::IoError::from_errno(errno); }

db::DbError file_op(std::string_view operation, const fs::path& target, std::optional<fs::path> source,
                    const util::IoError& error) {
  std::optional<std::string> source_text;
  if (source) source_text = util::display_path(*source);
  return db::DbError::file_operation(util::display_path(target), std::move(source_text), operation,
                                     db::DbIoError::from_util(error));
}


bool is_forbidden_in_file_name(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return false;
  }
}

// The last component of a path text, ignoring trailing separators and "."
// components; none for "..", the root or an empty text.
std::optional<std::string_view> last_component(std::string_view text) {
  for (;;) {
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    if (text.ends_with("/.")) {
      text.remove_suffix(2);
      continue;
    }
    break;
  }
  const auto cut = text.rfind('/');
  const std::string_view last = cut == std::string_view::npos ? text : text.substr(cut + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

std::string snapshot_file_name(const fs::path& artifact_path) {
  const std::string& text = artifact_path.native();
  const auto last = last_component(text);
  if (!last || !util::is_valid_utf8(*last)) return std::string(kFallbackName);
  std::string out;
  out.reserve(last->size());
  for (std::size_t i = 0; i < last->size();) {
    const std::size_t start = i;
    const char32_t cp = util::next_code_point(*last, i);
    if (is_forbidden_in_file_name(cp)) {
      out += '_';
    } else {
      out.append(last->substr(start, i - start));
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  if (out.empty()) return std::string(kFallbackName);
  return out;
}

// Keeps the characters that are safe in any path component; a digest read back
// from the database passes here too, so nothing stored can steer the path.
std::string safe_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_multibyte = false;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      in_multibyte = false;
      const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                        ch == '-' || ch == '.' || ch == '_';
      out += keep ? ch : '_';
    } else if (b >= 0xC0 || !in_multibyte) {
      // A lead byte (or a stray continuation byte) starts one character.
      in_multibyte = true;
      out += '_';
    }
  }
  return out;
}

// A temporary file created exclusively (mode 0600) beside a snapshot; removed
// when dropped unless it was published. Move-only; REQUIRES external synchronization.
class SnapshotTemp {
 public:
  static util::IoResult<SnapshotTemp> create(const fs::path& dir, std::string_view name) {
    fs::path path = dir / std::string(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(io_from_errno());
    return SnapshotTemp(std::move(path), util::UniqueFd(fd));
  }
  SnapshotTemp(SnapshotTemp&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::move(other.fd_)), published_(std::exchange(other.published_, true)) {}
  SnapshotTemp& operator=(SnapshotTemp&&) = delete;
  SnapshotTemp(const SnapshotTemp&) = delete;
  SnapshotTemp& operator=(const SnapshotTemp&) = delete;
  ~SnapshotTemp() {
    fd_.reset();
    if (!published_ && !path_.empty()) ::unlink(path_.c_str());
  }

  const fs::path& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_.get(); }
  void mark_published() noexcept { published_ = true; }

 private:
  SnapshotTemp(fs::path path, util::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  fs::path path_;
  util::UniqueFd fd_;
  bool published_ = false;
};

util::IoResult<void> write_fully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_from_errno());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Copies the file at `source` (links followed) into `fd` and flushes it.
util::IoResult<void> copy_into(const fs::path& source, int fd) {
  util::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(io_from_errno());
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_from_errno());
    }
    if (n == 0) break;
    if (auto r = write_fully(fd, buf, static_cast<std::size_t>(n)); !r) return r;
  }
  if (::fsync(fd) != 0) return std::unexpected(io_from_errno());
  return {};
}

// SHA-256 of the whole file behind `fd`, read from its start.
util::IoResult<std::string> hash_open_file(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::unexpected(io_from_errno());
  if (::lseek(copy, 0, SEEK_SET) < 0) {
    const int err = errno;
    ::close(copy);
    return std::unexpected(util::IoError::from_errno(err));
  }
  auto digest = util::sha256_fd_hex(copy);
  if (!digest) return std::unexpected(io_from_ec(digest.error()));
  return std::move(digest->hex);
}

void sync_dir(const fs::path& dir) {
  util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// The path to hand to the jail of `root`: absolute paths are checked against
// the jail's own root; a relative path spelled from a relative root loses the
// root's components, since the jail walks from the root itself.
std::string jail_path_for(const fs::path& root, const fs::path& path) {
  if (path.is_absolute() || root.is_absolute() || !path_has_prefix(path, root)) return path.native();
  fs::path rest;
  auto it = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;
    ++it;
  }
  for (; it != path.end(); ++it) rest /= *it;
  return rest.native();
}

util::IoResult<fs::path> real_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::unexpected(io_from_ec(ec));
  return resolved;
}

bool is_regular_following_links(const fs::path& path) {
  auto st = util::file_status_of_path(path, true);
  return st && st->is_regular();
}

}  // namespace artifact_snapshot_files_detail

namespace asf = artifact_snapshot_files_detail;

bool path_has_prefix(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q) {
    if (q->empty()) continue;  // a trailing separator adds an empty element
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != *q) return false;
    ++p;
  }
  return true;
}

std::string safe_path_component(std::string_view id) {
  if (id.empty()) return std::string(asf::kFallbackName);
  std::string out = asf::safe_chars(id);
  if (out.find_first_not_of('.') == std::string::npos) out.assign(out.size(), '_');
  return out;
}

std::filesystem::path artifact_snapshot_path(const std::filesystem::path& artifact_path,
                                             const std::filesystem::path& root, std::string_view session_id,
                                             std::string_view artifact_id, std::int64_t revision,
                                             std::string_view digest) {
  const std::string prefix = asf::safe_chars(digest.substr(0, std::min(digest.size(), asf::kDigestPrefixLength)));
  const std::string file = fmt::format("r{}-{}-{}", revision, prefix, asf::snapshot_file_name(artifact_path));
  return root / kSnapshotVersionsDir / safe_path_component(session_id) / safe_path_component(artifact_id) / file;
}

db::DbStatus create_snapshot_from_file(const std::filesystem::path& artifact_file,
                                       const std::filesystem::path& snapshot_path, std::string_view expected_digest) {
  namespace fs = std::filesystem;
  fs::path dir = snapshot_path.parent_path();
  if (dir.empty()) dir = ".";
  if (auto made = util::create_dir_all_owned(dir); !made) {
    return std::unexpected(asf::file_op("create_snapshot_directory", dir, std::nullopt, asf::io_from_ec(made.error())));
  }
  // Only a real regular file can be the snapshot already; a link is replaced below.
  if (auto st = util::file_status_of_path(snapshot_path, false); st && st->is_regular()) {
    auto existing = util::sha256_file_hex(snapshot_path);
    if (!existing) {
      return std::unexpected(
          asf::file_op("read_existing_snapshot", snapshot_path, std::nullopt, asf::io_from_ec(existing.error())));
    }
    if (*existing == expected_digest) return {};
  }

  const std::string temp_name =
      fmt::format("{}{}.tmp", asf::kTempPrefix, util::generate_nanoid(util::kNanoidAlphabet, asf::kCreateTempIdLength));
  auto temp = asf::SnapshotTemp::create(dir, temp_name);
  if (!temp) return std::unexpected(asf::file_op("copy_snapshot", dir / temp_name, artifact_file, temp.error()));
  if (auto copied = asf::copy_into(artifact_file, temp->fd()); !copied) {
    return std::unexpected(asf::file_op("copy_snapshot", temp->path(), artifact_file, copied.error()));
  }
  auto digest = asf::hash_open_file(temp->fd());
  if (!digest) return std::unexpected(asf::file_op("verify_snapshot", temp->path(), std::nullopt, digest.error()));
  if (*digest != expected_digest) {
    return std::unexpected(db::DbError::message("artifact changed while creating immutable snapshot"));
  }
  if (auto st = util::file_status_of_path(snapshot_path, false); st) {
    std::error_code ec;
    fs::remove(snapshot_path, ec);
    if (ec) return std::unexpected(asf::file_op("replace_snapshot", snapshot_path, std::nullopt, asf::io_from_ec(ec)));
  }
  if (::rename(temp->path().c_str(), snapshot_path.c_str()) != 0) {
    return std::unexpected(asf::file_op("rename_snapshot", snapshot_path, temp->path(), asf::io_from_errno()));
  }
  temp->mark_published();
  asf::sync_dir(dir);
  return {};
}

db::DbResult<std::filesystem::path> write_artifact_snapshot(const std::filesystem::path& artifact_path,
                                                            const std::filesystem::path& root,
                                                            std::string_view session_id, std::string_view artifact_id,
                                                            std::int64_t revision, std::string_view digest,
                                                            std::string_view bytes) {
  std::filesystem::path target = artifact_snapshot_path(artifact_path, root, session_id, artifact_id, revision, digest);
  auto jail = util::open_jail_root(root.native());
  if (!jail) return std::unexpected(asf::file_op("open_snapshot_root", root, std::nullopt, jail.error()));
  auto parent = util::jail_open_parent_dir(*jail, asf::jail_path_for(root, target), true);
  if (!parent) return std::unexpected(asf::file_op("prepare_snapshot_target", target, std::nullopt, parent.error()));
  auto existing = util::jail_read_file_limited(*parent, util::kJailReadLimit);
  if (!existing) {
    if (existing.error().kind != util::IoErrorKind::NotFound) {
      return std::unexpected(asf::file_op("read_existing_snapshot", target, std::nullopt, existing.error()));
    }
    if (auto written = util::staged_publish(*parent, bytes, util::PublishMode::Create); !written) {
      return std::unexpected(asf::file_op("write_snapshot", target, std::nullopt, written.error()));
    }
    return target;
  }
  if (util::sha256_hex(*existing) != digest) {
    return std::unexpected(db::DbError::message("immutable artifact snapshot conflicts with existing bytes"));
  }
  return target;
}

util::IoResult<void> verify_artifact_snapshot(const std::filesystem::path& snapshot_path,
                                              const std::filesystem::path& root, std::string_view expected_digest,
                                              bool jailed) {
  std::string actual;
  if (jailed) {
    auto jail = util::open_jail_root(root.native());
    if (!jail) return std::unexpected(jail.error());
    auto parent = util::jail_open_parent_dir(*jail, asf::jail_path_for(root, snapshot_path), false);
    if (!parent) return std::unexpected(parent.error());
    auto bytes = util::jail_read_file_limited(*parent, util::kJailReadLimit);
    if (!bytes) return std::unexpected(bytes.error());
    actual = util::sha256_hex(*bytes);
  } else {
    auto file = open_artifact_snapshot(snapshot_path, root);
    if (!file) return std::unexpected(file.error());
    auto digest = util::sha256_fd_hex(file->release());
    if (!digest) return std::unexpected(asf::io_from_ec(digest.error()));
    actual = std::move(digest->hex);
  }
  if (actual != expected_digest) {
    return std::unexpected(util::IoError::make(util::IoErrorKind::InvalidData, "stored artifact snapshot digest mismatch"));
  }
  return {};
}

util::IoResult<util::UniqueFd> open_artifact_snapshot(const std::filesystem::path& snapshot_path,
                                                      const std::filesystem::path& root) {
  auto resolved_root = asf::real_path(root);
  if (!resolved_root) return std::unexpected(resolved_root.error());
  auto resolved = asf::real_path(snapshot_path);
  if (!resolved) return std::unexpected(resolved.error());
  const auto invalid = [] {
    return util::IoError::make(util::IoErrorKind::PermissionDenied, "invalid snapshot location");
  };
  const std::filesystem::path versions = *resolved_root / kSnapshotVersionsDir;
  if (!path_has_prefix(*resolved, versions) || !asf::is_regular_following_links(*resolved)) {
    return std::unexpected(invalid());
  }
  // The resolved path holds no link; refusing one here closes the window
  // between the check and the open.
  util::UniqueFd fd(::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(asf::io_from_errno());
  auto st = util::file_status_of_fd(fd.get());
  if (!st) return std::unexpected(st.error());
  if (!st->is_regular()) return std::unexpected(invalid());
  return fd;
}

util::IoResult<void> restore_artifact_snapshot(const std::filesystem::path& artifact_file,
                                               const std::filesystem::path& snapshot_path,
                                               const std::filesystem::path& root, std::string_view expected_digest) {
  namespace fs = std::filesystem;
  if (!path_has_prefix(snapshot_path, root)) {
    return std::unexpected(util::IoError::make(util::IoErrorKind::Other, "prefix not found"));
  }
  fs::path relative;
  {
    auto it = snapshot_path.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
      if (r->empty()) continue;
      while (it != snapshot_path.end() && it->empty()) ++it;
      ++it;
    }
    for (; it != snapshot_path.end(); ++it) {
      if (!it->empty()) relative /= *it;
    }
  }
  if (relative.empty() || !relative.has_parent_path()) {
    return std::unexpected(util::IoError::make(util::IoErrorKind::InvalidInput, "invalid snapshot location"));
  }
  if (auto made = util::create_dir_all_owned(root); !made) return std::unexpected(asf::io_from_ec(made.error()));
  auto base = asf::real_path(root);
  if (!base) return std::unexpected(base.error());

  fs::path dir = *base;
  for (const auto& component : relative.parent_path()) {
    if (component == "..") {
      return std::unexpected(util::IoError::make(util::IoErrorKind::PermissionDenied, "invalid snapshot directory"));
    }
    dir /= component;
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(asf::io_from_errno());
    auto st = util::file_status_of_path(dir, false);
    if (!st) return std::unexpected(st.error());
    if (!st->is_directory()) {
      return std::unexpected(util::IoError::make(util::IoErrorKind::PermissionDenied, "invalid snapshot directory"));
    }
  }
  const fs::path target = dir / relative.filename();

  std::optional<asf::SnapshotTemp> temp;
  for (int attempt = 0; attempt < asf::kRestoreTempAttempts && !temp; ++attempt) {
    const std::string name = fmt::format(
        "{}{}", asf::kTempPrefix, util::generate_nanoid(util::kNanoidAlphabet, asf::kRestoreTempRandomLength));
    auto created = asf::SnapshotTemp::create(dir, name);
    if (created) {
      temp.emplace(std::move(*created));
    } else if (created.error().kind != util::IoErrorKind::AlreadyExists) {
      return std::unexpected(created.error());
    }
  }
  if (!temp) return std::unexpected(util::IoError::make(util::IoErrorKind::AlreadyExists, "too many temporary files exist"));
  if (auto copied = asf::copy_into(artifact_file, temp->fd()); !copied) return copied;
  auto digest = asf::hash_open_file(temp->fd());
  if (!digest) return std::unexpected(digest.error());
  if (*digest != expected_digest) {
    return std::unexpected(util::IoError::make(util::IoErrorKind::InvalidData, "artifact changed while restoring snapshot"));
  }
  if (::renameat2(AT_FDCWD, temp->path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    temp->mark_published();
    asf::sync_dir(dir);
  } else if (errno != EEXIST) {
    return std::unexpected(asf::io_from_errno());
  }
  // On EEXIST the temporary file is dropped and the existing snapshot kept.
  return verify_artifact_snapshot(target, *base, expected_digest, false);
}

std::filesystem::path canonicalize_or_keep(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return path;
  return resolved;
}

db::DbResult<std::unordered_set<std::string>> referenced_artifact_paths(db::DbConnection& conn,
                                                                        const std::filesystem::path& root) {
  auto rows = conn.query_rows("SELECT path FROM artifacts");
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto resolved_root = asf::real_path(root);
  if (!resolved_root) return std::unexpected(db::DbError::io(db::DbIoError::from_util(resolved_root.error())));
  std::unordered_set<std::string> out;
  for (const auto& row : *rows) {
    auto stored = row.get_string(0);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (stored->empty()) continue;
    auto resolved = asf::real_path(*stored);
    if (!resolved) {
      const auto& err = resolved.error();
      if (err.kind == util::IoErrorKind::NotFound || err.os_error == ENOTDIR) continue;
      return std::unexpected(db::DbError::io(db::DbIoError::from_util(err)));
    }
    if (path_has_prefix(*resolved, *resolved_root)) out.insert(resolved->native());
  }
  return out;
}

void prune_superseded_snapshots(db::DbConnection& conn, std::string_view artifact_id,
                                std::int64_t current_revision, const std::filesystem::path& root,
                                bool jailed) noexcept {
  try {
    auto rows = conn.query_rows(
        "SELECT v.snapshot_path FROM artifact_versions v\n"
        "         WHERE v.artifact_id = ? AND v.revision < ?\n"
        "           AND NOT EXISTS (SELECT 1 FROM artifacts a WHERE a.path = v.snapshot_path)",
        {db::DbValue::text(std::string(artifact_id)), db::DbValue::integer(current_revision)});
    if (!rows) return;
    const std::filesystem::path resolved_root = canonicalize_or_keep(root);
    std::optional<std::unordered_set<std::string>> referenced;
    std::optional<util::JailDir> jail;
    for (const auto& row : *rows) {
      auto stored = row.get_string(0);
      if (!stored || util::is_blank(*stored)) continue;
      const std::filesystem::path candidate = canonicalize_or_keep(*stored);
      if (!path_has_prefix(candidate, resolved_root)) continue;
      auto st = util::file_status_of_path(candidate, true);
      if (!st || !st->is_regular()) continue;
      if (!referenced) {
        auto loaded = referenced_artifact_paths(conn, root);
        if (!loaded) return;
        referenced = std::move(*loaded);
      }
      if (referenced->contains(candidate.native())) continue;
      if (jailed) {
        if (!jail) {
          auto opened = util::open_jail_root(resolved_root.native());
          if (!opened) continue;
          jail.emplace(std::move(*opened));
        }
        auto parent = util::jail_open_parent_dir(*jail, candidate.native(), false);
        if (parent) (void)util::jail_remove_file(*parent);
      } else {
        std::error_code ec;
        std::filesystem::remove(candidate, ec);
      }
    }
  } catch (...) {
    // Pruning is best effort; an allocation failure only leaves files behind.
  }
}

}  // namespace hadrel::repos
