// Buffers that hold secrets: their bytes are overwritten before the memory is
// given back, so a freed key or plaintext does not linger on the heap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::credentials {

// Overwrites the bytes of `text` with zeros and empties it.
void wipe_string(std::string& text) noexcept;
// Overwrites `bytes` with zeros.
void wipe_bytes(std::span<std::uint8_t> bytes) noexcept;

// A fixed-size byte buffer wiped on destruction and before reuse by
// assignment. Never grows, so no unwiped copy is left behind by a reallocation.
// REQUIRES external synchronization.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { clear(); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::span<std::uint8_t> span() noexcept { return bytes_; }
  std::span<const std::uint8_t> span() const noexcept { return bytes_; }
  // The bytes as text (not necessarily UTF-8).
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  void clear() noexcept;

 private:
  std::vector<std::uint8_t> bytes_;
};

inline constexpr std::size_t kVaultKeyBytes = 32;

// The 32-byte AES-256 key of an installation, wiped on destruction.
struct VaultKey {
  std::array<std::uint8_t, kVaultKeyBytes> bytes{};

  VaultKey() = default;
  VaultKey(const VaultKey&) = default;
  VaultKey& operator=(const VaultKey&) = default;
  ~VaultKey() { wipe_bytes(bytes); }
};

}  // namespace hadrel::credentials
