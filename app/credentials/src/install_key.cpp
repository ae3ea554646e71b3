#include <hadrel_credentials/install_key.hpp>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/io_error.hpp>
#include <hadrel_util/unique_fd.hpp>

#include "aes_gcm.hpp"

namespace hadrel::credentials::vault {

namespace install_key_detail {

constexpr const char* kCreateDirFailed = "无法创建 secrets 目录: ";
constexpr const char* kWriteFailed = "写入 install.key 失败: ";
constexpr const char* kReadFailed = "读取 install.key 失败: ";

std::string with_os_error(const char* prefix, int err) { return fmt::format("{}{}", prefix, util::os_error_text(err)); }

// Removes a temporary file unless it was published.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (armed_) ::unlink(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void disarm() noexcept { armed_ = false; }

 private:
  std::string path_;
  bool armed_ = true;
};

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t off = 0;
  while (off < size) {
    const ssize_t n = ::write(fd, data + off, size - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Publishes `tmp` as `target` unless `target` exists; errno EEXIST then.
bool publish_no_replace(const std::string& tmp, const std::string& target) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the no-replace rename: a hard link refuses an existing name too.
  if (::link(tmp.c_str(), target.c_str()) != 0) return false;
  ::unlink(tmp.c_str());
  return true;
}

bool fsync_directory(const std::filesystem::path& dir) {
  util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Creates the key file with fresh random bytes: written to a private temp
// file (0600), flushed, then moved into place without replacing a key that
// appeared meanwhile. Answers none with errno EEXIST when another creator won.
TextResult<std::optional<VaultKey>> create_install_key(const std::filesystem::path& secrets_dir,
                                                       const std::filesystem::path& key_path) {
  VaultKey key;
  if (!aes_gcm::fill_random(key.bytes)) {
    return std::unexpected(fmt::format("{}random source unavailable", kWriteFailed));
  }
  const std::string tmp = (secrets_dir / fmt::format(".install.key.{}.tmp", util::generate_nanoid(10))).string();
  util::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(with_os_error(kWriteFailed, errno));
  TempFileGuard guard(tmp);
  // The creation mode is filtered by the umask; set it exactly.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(with_os_error(kWriteFailed, errno));
  if (!write_all(fd.get(), key.bytes.data(), key.bytes.size())) return std::unexpected(with_os_error(kWriteFailed, errno));
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return std::unexpected(with_os_error(kWriteFailed, errno));
  }
  if (::close(fd.release()) != 0) return std::unexpected(with_os_error(kWriteFailed, errno));
  if (!publish_no_replace(tmp, key_path.string())) {
    if (errno == EEXIST) return std::optional<VaultKey>();
    return std::unexpected(with_os_error(kWriteFailed, errno));
  }
  guard.disarm();
  if (!fsync_directory(secrets_dir)) return std::unexpected(with_os_error(kWriteFailed, errno));
  return std::optional<VaultKey>(key);
}

}  // namespace install_key_detail

std::filesystem::path install_key_path(const std::filesystem::path& data_dir) {
  return data_dir / "secrets" / "install.key";
}

TextResult<VaultKey> read_install_key(const std::filesystem::path& data_dir) {
  using namespace install_key_detail;
  const std::filesystem::path path = install_key_path(data_dir);
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(with_os_error(kReadFailed, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(with_os_error(kReadFailed, errno));
  // One byte more than a key, so a longer file is told apart without reading it all.
  std::uint8_t buf[kVaultKeyBytes + 1];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      wipe_bytes(buf);
      return std::unexpected(with_os_error(kReadFailed, err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kVaultKeyBytes || st.st_size != static_cast<off_t>(kVaultKeyBytes)) {
    wipe_bytes(buf);
    return std::unexpected(std::string(kInstallKeyWrongLength));
  }
  VaultKey key;
  std::copy(buf, buf + kVaultKeyBytes, key.bytes.begin());
  wipe_bytes(buf);
  return key;
}

TextResult<VaultKey> prepare_install_key(const std::filesystem::path& data_dir) {
  using namespace install_key_detail;
  const std::filesystem::path secrets_dir = data_dir / "secrets";
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(fmt::format("{}{}", kCreateDirFailed, util::IoError::from_error_code(ec).text()));
  // Private to the owner when created here; an existing directory is left as it is.
  if (::mkdir(secrets_dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return std::unexpected(with_os_error(kCreateDirFailed, errno));
    // Something else under that name is a directory that could not be created.
    struct stat existing{};
    if (::stat(secrets_dir.c_str(), &existing) != 0) return std::unexpected(with_os_error(kCreateDirFailed, errno));
    if (!S_ISDIR(existing.st_mode)) return std::unexpected(with_os_error(kCreateDirFailed, EEXIST));
  }
  const std::filesystem::path key_path = install_key_path(data_dir);
  struct stat st{};
  if (::stat(key_path.c_str(), &st) == 0) return read_install_key(data_dir);
  // Only a key that does not exist is created: any other failure to examine it
  // must not be answered by a new key, which would orphan every sealed row.
  if (errno != ENOENT) return std::unexpected(with_os_error(kReadFailed, errno));
  auto created = create_install_key(secrets_dir, key_path);
  if (!created) return std::unexpected(std::move(created.error()));
  if (*created) return **created;
  return read_install_key(data_dir);
}

}  // namespace hadrel::credentials::vault
