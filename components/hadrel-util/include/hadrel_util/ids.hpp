// Identifiers, hex text and file digests shared by every component, so that a
// value produced by one component compares equal when another reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace hadrel::util {

// The alphabet of every identifier in the system; its 64 characters make each
// random byte map to one character without rejection.
inline constexpr std::string_view kNanoidAlphabet =
    "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// A random text of `n` characters over `alphabet`, which must hold exactly 64
// characters (the process aborts otherwise). An entropy failure aborts too:
// a weaker identifier is worse than none.
std::string generate_nanoid(std::string_view alphabet, std::size_t n);
std::string generate_nanoid(std::size_t n);

// Maps each byte's low 6 bits to a character of the 64-character `alphabet`.
std::string nanoid_from_random_bytes(std::string_view alphabet, std::span<const std::uint8_t> bytes);

// Appends two lower-case hex digits per byte, high nibble first.
void hex_encode_to_string(std::string& out, std::span<const std::uint8_t> bytes);
void hex_encode_to_string(std::string& out, std::string_view bytes);

// The 64-character hex text of a 32-byte digest.
std::string hex_encode_digest32(std::span<const std::uint8_t, 32> digest);

struct FileDigest {
  std::string hex;       // SHA-256, 64 lower-case hex digits
  std::uint64_t bytes;   // number of bytes read
};

// SHA-256 of everything readable from `fd` from its current position. Takes
// ownership of `fd` and closes it on every path; a read error is returned as is.
std::expected<FileDigest, std::error_code> sha256_fd_hex(int fd);

// True for the 36-character hyphenated form of a UUID (8-4-4-4-12 hex digits, either case).
bool is_uuid_text(std::string_view text) noexcept;

}  // namespace hadrel::util
