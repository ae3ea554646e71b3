// SHA-256 digests as 64 lower-case hex digits. A digest of bytes in memory and
// one streamed from a file holding the same bytes are equal strings.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace hadrel::util {

std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// Opens `path` read-only (following links) and streams it through the digest;
// the error of the open or of a read is returned unchanged.
std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path);

}  // namespace hadrel::util
