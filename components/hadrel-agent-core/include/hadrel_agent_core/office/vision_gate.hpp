// Width and height of an image read from its first bytes without decoding:
// PNG (IHDR), JPEG (start of frame) and WebP (VP8X, VP8L, VP8). Never fails
// and never allocates. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace hadrel::agent_core {

// (0, 0) when the dimensions cannot be read (also for GIF and BMP).
std::pair<std::uint32_t, std::uint32_t> sniff_image_dimensions(std::string_view bytes) noexcept;

}  // namespace hadrel::agent_core
