// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the
// ciphertext, and the OS random source. Internal to the credentials library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <hadrel_credentials/secret_bytes.hpp>

namespace hadrel::credentials::aes_gcm {

inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// Fills `out` from the OS cryptographic generator; false when it failed.
bool fill_random(std::span<std::uint8_t> out) noexcept;

// Ciphertext followed by the tag, or none when the cipher failed.
std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t, kVaultKeyBytes> key,
                                              std::span<const std::uint8_t, kNonceBytes> nonce,
                                              std::string_view associated_data,
                                              std::span<const std::uint8_t> plaintext);

// The plaintext, or none when the tag does not verify (or the input is too short).
std::optional<SecretBytes> open(std::span<const std::uint8_t, kVaultKeyBytes> key,
                                std::span<const std::uint8_t, kNonceBytes> nonce, std::string_view associated_data,
                                std::span<const std::uint8_t> sealed);

}  // namespace hadrel::credentials::aes_gcm
