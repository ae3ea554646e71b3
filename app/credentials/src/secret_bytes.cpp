#include <hadrel_credentials/secret_bytes.hpp>

#include <openssl/crypto.h>

namespace hadrel::credentials {

void wipe_string(std::string& text) noexcept {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void wipe_bytes(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    clear();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::clear() noexcept {
  wipe_bytes(bytes_);
  bytes_.clear();
  bytes_.shrink_to_fit();
}

}  // namespace hadrel::credentials
