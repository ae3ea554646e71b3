// The per-format bounded decoders behind decode_raster, each run only after
// the completeness walk accepted the bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <hadrel_agent_core/office/raster.hpp>

namespace hadrel::agent_core::raster_decoders {

inline constexpr std::string_view kInitFailed = "图片解码初始化失败：";
inline constexpr std::string_view kBufferTooLarge = "图片像素缓冲超过 256MiB，请先缩小原图";
inline constexpr std::string_view kPixelsFailed = "图片像素解码失败：";

std::expected<DecodedRaster, std::string> decode_png(std::string_view bytes);
std::expected<DecodedRaster, std::string> decode_jpeg(std::string_view bytes);
std::expected<DecodedRaster, std::string> decode_webp(std::string_view bytes);
std::expected<DecodedRaster, std::string> decode_bmp(std::string_view bytes);
std::expected<DecodedRaster, std::string> decode_gif(std::string_view bytes);

// The orientation tag of a TIFF-structured EXIF block (with or without the
// "Exif\0\0" prefix); 1 when absent, out of range or unreadable.
std::uint8_t exif_orientation(std::string_view exif);

// The prefix and the text as one failure.
inline std::unexpected<std::string> prefixed_error(std::string_view prefix, std::string_view text) {
  std::string out;
  out.reserve(prefix.size() + text.size());
  out.append(prefix);
  out.append(text);
  return std::unexpected(std::move(out));
}

// Size check and budget reservation shared by the single-frame decoders.
std::expected<PixelBudgetLease, std::string> reserve_decoded(std::uint64_t decoded_bytes);

}  // namespace hadrel::agent_core::raster_decoders
