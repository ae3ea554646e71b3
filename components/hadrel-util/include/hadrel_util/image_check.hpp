// Bounded local check that bytes are a decodable raster image (PNG, JPEG,
// static WebP, GIF, BMP) before they are sent anywhere.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace hadrel::util {

inline constexpr std::uint64_t kImageCheckMaxInput = 64ull * 1024 * 1024;
// Decoded RGBA size above which an image is refused before any pixel is allocated.
inline constexpr std::uint64_t kImageCheckMaxPixelBuffer = 512ull * 1024 * 1024;

// Success, or a Chinese text naming the problem (unknown format, truncated file,
// animated image, pixel buffer too large, ...).
std::expected<void, std::string> decode_image_bytes(std::string_view bytes);

}  // namespace hadrel::util
