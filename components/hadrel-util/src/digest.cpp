#include <hadrel_util/digest.hpp>

#include <hadrel_util/ids.hpp>

#include <array>
#include <cerrno>
#include <new>

#include <fcntl.h>
#include <openssl/evp.h>

namespace hadrel::util {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size()) {
    throw std::bad_alloc();  // the one-shot digest fails only when OpenSSL cannot allocate
  }
  return hex_encode_digest32(digest);
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  auto digest = sha256_fd_hex(fd);
  if (!digest) return std::unexpected(digest.error());
  return std::move(digest->hex);
}

}  // namespace hadrel::util
