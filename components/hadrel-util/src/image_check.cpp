#include <hadrel_util/image_check.hpp>

#include <cstring>

#include <fmt/format.h>
#include <webp/decode.h>

// stb_image is compiled here with only the formats the check accepts; its
// symbols stay local to this file.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS (1 << 16)
#include <stb/stb_image.h>

namespace hadrel::util {

namespace image_check_detail {

enum class Format { Png, Jpeg, Gif, Bmp, Webp, Unknown };

std::expected<void, std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

const unsigned char* u8(std::string_view b) { return reinterpret_cast<const unsigned char*>(b.data()); }

std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u8(b)[at]) | static_cast<std::uint32_t>(u8(b)[at + 1]) << 8;
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

Format sniff(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return Format::Png;
  if (b.starts_with("\xFF\xD8\xFF")) return Format::Jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return Format::Gif;
  if (b.starts_with("BM")) return Format::Bmp;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Format::Webp;
  return Format::Unknown;
}

std::string truncated() { return "图片文件不完整：数据被截断"; }

std::expected<void, std::string> check_pixels(std::uint64_t w, std::uint64_t h) {
  if (w == 0 || h == 0) return fail("图片尺寸无效：宽或高为 0");
  if (w * h * 4 > kImageCheckMaxPixelBuffer) return fail(fmt::format("图片像素缓冲区过大：{}×{}", w, h));
  return {};
}

// Number of frames of a GIF, or an error when its block structure is cut short.
std::expected<int, std::string> gif_frame_count(std::string_view b) {
  std::size_t pos = 13;
  if (b.size() < pos) return std::unexpected(truncated());
  unsigned flags = u8(b)[10];
  if (flags & 0x80) pos += 3u << ((flags & 7) + 1);
  auto skip_sub_blocks = [&]() -> bool {
    for (;;) {
      if (pos >= b.size()) return false;
      unsigned len = u8(b)[pos++];
      if (len == 0) return true;
      pos += len;
    }
  };
  int frames = 0;
  for (;;) {
    if (pos >= b.size()) {
      // A missing trailer after complete frames is common and harmless.
      if (frames > 0 && pos == b.size()) return frames;
      return std::unexpected(truncated());
    }
    unsigned tag = u8(b)[pos];
    if (tag == 0x3B) return frames;
    if (tag == 0x21) {
      pos += 2;
      if (!skip_sub_blocks()) return std::unexpected(truncated());
    } else if (tag == 0x2C) {
      if (pos + 10 > b.size()) return std::unexpected(truncated());
      unsigned local = u8(b)[pos + 9];
      pos += 10;
      if (local & 0x80) pos += 3u << ((local & 7) + 1);
      pos += 1;  // LZW minimum code size
      if (!skip_sub_blocks()) return std::unexpected(truncated());
      ++frames;
    } else {
      return std::unexpected(std::string("图片数据损坏：GIF 块结构无效"));
    }
  }
}

// Entropy-coded data never holds FF D9, so a JPEG without it after its first
// scan was cut short.
bool jpeg_has_end(std::string_view b) {
  std::size_t sos = b.find("\xFF\xDA");
  return sos != std::string_view::npos && b.find("\xFF\xD9", sos + 2) != std::string_view::npos;
}

// Uncompressed bitmaps must hold every row their header promises.
bool bmp_complete(std::string_view b) {
  if (b.size() < 26) return false;
  std::uint64_t offset = le32(b, 10);
  std::uint32_t header = le32(b, 14);
  std::uint64_t w = 0, h = 0, bpp = 0, compression = 0;
  if (header == 12) {
    w = le16(b, 18);
    h = le16(b, 20);
    bpp = le16(b, 24);
  } else if (header >= 40 && b.size() >= 34) {
    auto sw = static_cast<std::int32_t>(le32(b, 18));
    auto sh = static_cast<std::int32_t>(le32(b, 22));
    w = static_cast<std::uint64_t>(sw < 0 ? -static_cast<std::int64_t>(sw) : sw);
    h = static_cast<std::uint64_t>(sh < 0 ? -static_cast<std::int64_t>(sh) : sh);
    bpp = le16(b, 28);
    compression = le32(b, 30);
  } else {
    return true;  // unusual header: the decoder judges
  }
  if (compression != 0 && compression != 3 && compression != 6) return true;
  std::uint64_t row = ((bpp * w + 31) / 32) * 4;
  return offset + row * h <= b.size();
}

std::string stb_reason() {
  const char* r = stbi_failure_reason();
  return r ? r : "unknown";
}

std::expected<void, std::string> check_webp(std::string_view b) {
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(u8(b), b.size(), &features);
  if (status == VP8_STATUS_NOT_ENOUGH_DATA) return fail(truncated());
  if (status != VP8_STATUS_OK) return fail(fmt::format("图片数据损坏，无法解码：WebP 状态 {}", static_cast<int>(status)));
  if (features.has_animation) return fail("不支持动画图片");
  if (auto r = check_pixels(static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height)); !r) {
    return r;
  }
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return fail("图片解码器初始化失败");
  config.output.colorspace = MODE_RGBA;
  status = WebPDecode(u8(b), b.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status == VP8_STATUS_NOT_ENOUGH_DATA) return fail(truncated());
  if (status != VP8_STATUS_OK) return fail(fmt::format("图片数据损坏，无法解码：WebP 状态 {}", static_cast<int>(status)));
  return {};
}

}  // namespace image_check_detail

namespace icd = image_check_detail;

std::expected<void, std::string> decode_image_bytes(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kImageCheckMaxInput) {
    return icd::fail(fmt::format("图片大小必须在 1 字节到 64 MiB 之间（实际 {} 字节）", bytes.size()));
  }
  auto format = icd::sniff(bytes);
  if (format == icd::Format::Unknown) return icd::fail("无法识别的图片格式（支持 PNG、JPEG、WebP、GIF、BMP）");
  if (format == icd::Format::Webp) return icd::check_webp(bytes);

  if (format == icd::Format::Png && bytes.size() >= 24) {
    // The decoder's own size refusal is vaguer; judge the header first.
    auto be32 = [&](std::size_t at) {
      return static_cast<std::uint64_t>(icd::u8(bytes)[at]) << 24 | static_cast<std::uint64_t>(icd::u8(bytes)[at + 1]) << 16 |
             static_cast<std::uint64_t>(icd::u8(bytes)[at + 2]) << 8 | icd::u8(bytes)[at + 3];
    };
    if (auto r = icd::check_pixels(be32(16), be32(20)); !r) return r;
  }
  int w = 0, h = 0, comp = 0;
  const int len = static_cast<int>(bytes.size());
  if (!stbi_info_from_memory(icd::u8(bytes), len, &w, &h, &comp)) {
    if (icd::stb_reason() == "too large") return icd::fail("图片像素缓冲区过大：尺寸超出解码上限");
    return icd::fail(fmt::format("图片数据损坏，无法读取尺寸：{}", icd::stb_reason()));
  }
  if (auto r = icd::check_pixels(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)); !r) return r;
  if (format == icd::Format::Gif) {
    auto frames = icd::gif_frame_count(bytes);
    if (!frames) return icd::fail(frames.error());
    if (*frames == 0) return icd::fail("图片数据损坏：GIF 不含图像帧");
    if (*frames > 1) return icd::fail("不支持动画图片");
  }
  if (format == icd::Format::Jpeg && !icd::jpeg_has_end(bytes)) return icd::fail(icd::truncated());
  if (format == icd::Format::Bmp && !icd::bmp_complete(bytes)) return icd::fail(icd::truncated());

  stbi_uc* pixels = stbi_load_from_memory(icd::u8(bytes), len, &w, &h, &comp, 4);
  if (pixels == nullptr) return icd::fail(fmt::format("图片数据损坏，无法解码：{}", icd::stb_reason()));
  stbi_image_free(pixels);
  return {};
}

}  // namespace hadrel::util
