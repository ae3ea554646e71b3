#include <hadrel_util/ids.hpp>

#include <hadrel_util/stderr_line.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

namespace hadrel::util {
namespace ids_internal {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::size_t kReadChunk = 64 * 1024;

[[noreturn]] void die(std::string_view message) {
  write_stderr_line(fmt::format("[tolvane-core] {}", message));
  std::abort();
}

void require_full_alphabet(std::string_view alphabet) {
  if (alphabet.size() != 64) die(fmt::format("identifier alphabet must hold 64 characters, got {}", alphabet.size()));
}

// Closes the descriptor whatever path leaves the digest loop.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

}  // namespace ids_internal

std::string nanoid_from_random_bytes(std::string_view alphabet, std::span<const std::uint8_t> bytes) {
  ids_internal::require_full_alphabet(alphabet);
  std::string out;
  out.reserve(bytes.size());
  for (const auto b : bytes) out.push_back(alphabet[b & 63]);
  return out;
}

std::string generate_nanoid(std::string_view alphabet, std::size_t n) {
  ids_internal::require_full_alphabet(alphabet);
  std::vector<std::uint8_t> bytes(n);
  // OpenSSL's generator is a CSPRNG seeded from the operating system.
  for (std::size_t off = 0; off < n;) {
    const std::size_t chunk = std::min<std::size_t>(n - off, 1 << 20);
    if (RAND_bytes(bytes.data() + off, static_cast<int>(chunk)) != 1) {
      ids_internal::die("entropy source failed; refusing to create an identifier");
    }
    off += chunk;
  }
  return nanoid_from_random_bytes(alphabet, bytes);
}

std::string generate_nanoid(std::size_t n) { return generate_nanoid(kNanoidAlphabet, n); }

void hex_encode_to_string(std::string& out, std::span<const std::uint8_t> bytes) {
  out.reserve(out.size() + bytes.size() * 2);
  for (const auto b : bytes) {
    out.push_back(ids_internal::kHexDigits[b >> 4]);
    out.push_back(ids_internal::kHexDigits[b & 0x0F]);
  }
}

void hex_encode_to_string(std::string& out, std::string_view bytes) {
  hex_encode_to_string(out, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string hex_encode_digest32(std::span<const std::uint8_t, 32> digest) {
  std::string out;
  hex_encode_to_string(out, std::span<const std::uint8_t>(digest));
  return out;
}

std::expected<FileDigest, std::error_code> sha256_fd_hex(int fd) {
  const ids_internal::FdCloser closer{fd};
  std::unique_ptr<EVP_MD_CTX, ids_internal::MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  std::vector<std::uint8_t> buf(ids_internal::kReadChunk);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;  // an interrupted read is not a read error
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) {
      return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
    total += static_cast<std::uint64_t>(n);
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len != digest.size()) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  return FileDigest{hex_encode_digest32(digest), total};
}

bool is_uuid_text(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace hadrel::util
