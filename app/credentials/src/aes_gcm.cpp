#include "aes_gcm.hpp"

#include <algorithm>
#include <climits>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace hadrel::credentials::aes_gcm {

namespace aes_gcm_detail {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// A valid pointer even for empty input: some EVP paths reject null buffers.
const unsigned char* bytes_or_empty(const std::uint8_t* p) {
  static const unsigned char kEmpty = 0;
  return p ? p : &kEmpty;
}

}  // namespace aes_gcm_detail

bool fill_random(std::span<std::uint8_t> out) noexcept {
  if (out.empty()) return true;
  if (!aes_gcm_detail::fits_int(out.size())) return false;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t, kVaultKeyBytes> key,
                                              std::span<const std::uint8_t, kNonceBytes> nonce,
                                              std::string_view associated_data,
                                              std::span<const std::uint8_t> plaintext) {
  using namespace aes_gcm_detail;
  if (!fits_int(plaintext.size()) || !fits_int(associated_data.size())) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1) {
    return std::nullopt;
  }
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) return std::nullopt;
  int len = 0;
  if (!associated_data.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(associated_data.data()),
                        static_cast<int>(associated_data.size())) != 1) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(plaintext.size() + kTagBytes);
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, bytes_or_empty(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1) {
      return std::nullopt;
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) return std::nullopt;
  written += len;
  if (static_cast<std::size_t>(written) != plaintext.size()) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), out.data() + written) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<SecretBytes> open(std::span<const std::uint8_t, kVaultKeyBytes> key,
                                std::span<const std::uint8_t, kNonceBytes> nonce, std::string_view associated_data,
                                std::span<const std::uint8_t> sealed) {
  using namespace aes_gcm_detail;
  if (sealed.size() < kTagBytes || !fits_int(sealed.size()) || !fits_int(associated_data.size())) return std::nullopt;
  const std::size_t body = sealed.size() - kTagBytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1) {
    return std::nullopt;
  }
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) return std::nullopt;
  int len = 0;
  if (!associated_data.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(associated_data.data()),
                        static_cast<int>(associated_data.size())) != 1) {
    return std::nullopt;
  }
  SecretBytes plain(body);
  int written = 0;
  if (body > 0) {
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(), static_cast<int>(body)) != 1) {
      return std::nullopt;
    }
    written = len;
  }
  // The tag buffer is const in practice; the API takes a non-const pointer.
  std::uint8_t tag[kTagBytes];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) != 1) {
    return std::nullopt;
  }
  unsigned char final_block[16];
  if (EVP_DecryptFinal_ex(ctx.get(), body > 0 ? plain.data() + written : final_block, &len) != 1) {
    return std::nullopt;  // the plaintext buffer is wiped by its destructor
  }
  return plain;
}

}  // namespace hadrel::credentials::aes_gcm
