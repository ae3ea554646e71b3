// WebP decoding with libwebp and BMP decoding with stb_image (compiled here
// with only its BMP reader; its symbols stay local to this file).
#include <cstring>

#include <webp/decode.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS 32768
#include <stb/stb_image.h>

#include "raster_decoders.hpp"

namespace hadrel::agent_core::raster_decoders {

namespace webp_bmp_detail {

std::uint32_t le32_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// The EXIF chunk of an extended WebP, when there is one (the walk has
// checked the chunk sizes already).
std::string_view webp_exif_chunk(std::string_view b) {
  const std::uint64_t riff_end = std::min<std::uint64_t>(static_cast<std::uint64_t>(le32_at(b, 4)) + 8, b.size());
  std::uint64_t pos = 12;
  while (pos + 8 <= riff_end) {
    const std::uint64_t size = le32_at(b, static_cast<std::size_t>(pos) + 4);
    if (b.substr(static_cast<std::size_t>(pos), 4) == "EXIF" && pos + 8 + size <= riff_end) {
      return b.substr(static_cast<std::size_t>(pos) + 8, static_cast<std::size_t>(size));
    }
    pos += 8 + size + (size % 2);
  }
  return {};
}

const char* webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
    default: return "unknown error";
  }
}

}  // namespace webp_bmp_detail

std::expected<DecodedRaster, std::string> decode_webp(std::string_view bytes) {
  namespace d = webp_bmp_detail;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(data, bytes.size(), &features);
  if (status != VP8_STATUS_OK) return prefixed_error(kInitFailed, d::webp_status_text(status));
  if (features.has_animation) return prefixed_error(kInitFailed, "animated WebP");
  if (features.width <= 0 || features.height <= 0 || static_cast<std::uint32_t>(features.width) > kDecoderMaxSide ||
      static_cast<std::uint32_t>(features.height) > kDecoderMaxSide) {
    return prefixed_error(kInitFailed, "image dimensions exceed the limit");
  }
  const auto width = static_cast<std::uint32_t>(features.width);
  const auto height = static_cast<std::uint32_t>(features.height);
  const std::size_t channels = features.has_alpha ? 4 : 3;
  auto lease = reserve_decoded(static_cast<std::uint64_t>(width) * height * channels);
  if (!lease) return std::unexpected(lease.error());

  DecodedRaster out;
  out.codec = RasterCodec::webp;
  if (const std::string_view exif = d::webp_exif_chunk(bytes); !exif.empty()) out.orientation = exif_orientation(exif);
  out.image.width = width;
  out.image.height = height;
  out.image.layout = channels == 4 ? PixelLayout::rgba8 : PixelLayout::rgb8;
  out.image.pixels.resize(static_cast<std::size_t>(width) * height * channels);
  const int stride = static_cast<int>(width * channels);
  const std::uint8_t* decoded =
      channels == 4 ? WebPDecodeRGBAInto(data, bytes.size(), out.image.pixels.data(), out.image.pixels.size(), stride)
                    : WebPDecodeRGBInto(data, bytes.size(), out.image.pixels.data(), out.image.pixels.size(), stride);
  if (decoded == nullptr) return prefixed_error(kPixelsFailed, "WebP bitstream could not be decoded");
  out.lease = std::move(*lease);
  return out;
}

std::expected<DecodedRaster, std::string> decode_bmp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int length = static_cast<int>(bytes.size());
  int width = 0;
  int height = 0;
  int channels = 0;
  if (!stbi_info_from_memory(data, length, &width, &height, &channels) || width <= 0 || height <= 0) {
    const char* reason = stbi_failure_reason();
    return prefixed_error(kInitFailed, (reason ? reason : "unreadable header"));
  }
  const int kept = channels == 4 ? 4 : 3;
  const std::uint64_t size = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * kept;
  auto lease = reserve_decoded(size);
  if (!lease) return std::unexpected(lease.error());
  int w = 0;
  int h = 0;
  int c = 0;
  stbi_uc* pixels = stbi_load_from_memory(data, length, &w, &h, &c, kept);
  if (pixels == nullptr) {
    const char* reason = stbi_failure_reason();
    return prefixed_error(kPixelsFailed, (reason ? reason : "unknown error"));
  }
  DecodedRaster out;
  out.codec = RasterCodec::bmp;
  out.image.width = static_cast<std::uint32_t>(w);
  out.image.height = static_cast<std::uint32_t>(h);
  out.image.layout = kept == 4 ? PixelLayout::rgba8 : PixelLayout::rgb8;
  out.image.pixels.assign(pixels, pixels + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * kept);
  stbi_image_free(pixels);
  out.lease = std::move(*lease);
  return out;
}

}  // namespace hadrel::agent_core::raster_decoders
