#include <hadrel_agent_core/office/raster.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hadrel_util/unique_fd.hpp>

#include "raster_decoders.hpp"

namespace hadrel::agent_core {

namespace raster_detail {

std::atomic<std::uint64_t> g_pixel_budget{0};

constexpr std::string_view kBudgetExhausted =
    "当前图片解码像素资源预算不足（进程合计 256MiB），请稍后重试或缩小图片；未发送到视觉服务";
constexpr std::string_view kNotRegularOrTooLarge = "图片必须为普通文件且不超过 64MiB";
constexpr std::string_view kReadOverLimit = "图片原始字节超过 64MiB";
constexpr std::string_view kChangedWhileRead = "图片在读取期间发生变化；请等待生成/写入完成后重试，未发送到视觉服务";
constexpr std::string_view kByteCount = "图片原始字节须为 1 字节至 64MiB";
constexpr std::string_view kUnknownFormat = "无法识别图片格式：";
constexpr std::string_view kUnsupportedFormat = "只支持 PNG/JPEG/静态 WebP/GIF/BMP 光栅图片";
constexpr std::string_view kJpegNoEoi = "JPEG 缺少有效 EOI 结束标记，文件可能尚未写完或已截断";

enum class Detected { png, jpeg, gif, webp, bmp, tiff, ico, psd, qoi, other_unsupported, unknown };

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::uint32_t byte_at(std::string_view b, std::size_t at) { return static_cast<unsigned char>(b[at]); }
std::uint32_t be16(std::string_view b, std::size_t at) { return byte_at(b, at) << 8 | byte_at(b, at + 1); }
std::uint32_t be32(std::string_view b, std::size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
std::uint32_t le32(std::string_view b, std::size_t at) {
  return byte_at(b, at) | byte_at(b, at + 1) << 8 | byte_at(b, at + 2) << 16 | byte_at(b, at + 3) << 24;
}

Detected detect_format(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return Detected::png;
  if (b.starts_with("\xFF\xD8\xFF")) return Detected::jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return Detected::gif;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Detected::webp;
  if (b.starts_with("BM")) return Detected::bmp;
  if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4))) return Detected::tiff;
  if (b.starts_with(std::string_view("\0\0\1\0", 4))) return Detected::ico;
  if (b.starts_with("8BPS")) return Detected::psd;
  if (b.starts_with("qoif")) return Detected::qoi;
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") return Detected::other_unsupported;  // AVIF/HEIF family
  return Detected::unknown;
}

std::expected<void, std::string> walk_png(std::string_view b) {
  std::size_t pos = 8;
  while (true) {
    if (pos >= b.size()) return fail("PNG 缺少 IEND，文件可能尚未写完或已截断");
    if (b.size() - pos < 8) return fail("PNG chunk 未写完");
    const std::uint64_t length = be32(b, pos);
    const std::string_view type = b.substr(pos + 4, 4);
    const std::uint64_t next = static_cast<std::uint64_t>(pos) + 8 + length + 4;
    if (next > b.size()) return fail("PNG chunk 数据未写完");
    if (type == "IEND") {
      if (length == 0 && b.substr(pos + 8, 4) == "\xAE\x42\x60\x82") return {};
      return fail("PNG IEND 无效");
    }
    if (type == "acTL") return fail("暂不支持 APNG 动画完整解码，请先导出静态 PNG/JPEG 帧");
    pos = static_cast<std::size_t>(next);
  }
}

std::expected<void, std::string> walk_jpeg(std::string_view b) {
  if (b.size() < 3) return fail(kJpegNoEoi);
  std::size_t pos = 2;
  bool in_scan = false;
  while (true) {
    if (in_scan) {
      const std::size_t ff = b.find('\xFF', pos);
      if (ff == std::string_view::npos) return fail(kJpegNoEoi);
      pos = ff;
    } else if (pos >= b.size() || byte_at(b, pos) != 0xFF) {
      return fail(kJpegNoEoi);
    }
    while (pos < b.size() && byte_at(b, pos) == 0xFF) ++pos;
    if (pos >= b.size()) return fail("JPEG marker 未写完");
    const std::uint32_t marker = byte_at(b, pos);
    const std::size_t after = pos + 1;
    const bool scan_data = in_scan && (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7));
    if (scan_data || marker == 0x01) {
      if (after >= b.size()) return fail(kJpegNoEoi);
      pos = after;
      continue;
    }
    if (marker == 0x00 || marker == 0xD8) return fail("JPEG marker 无效");
    if (marker == 0xD9) return {};
    if (b.size() - after < 2) return fail("JPEG 段长度未写完");
    const std::size_t length = be16(b, after);
    if (length < 2) return fail("JPEG 段长度无效");
    if (after + length > b.size()) return fail("JPEG 段数据未写完");
    in_scan = marker == 0xDA || (in_scan && marker == 0xDC);
    pos = after + length;
    if (pos >= b.size()) return fail(kJpegNoEoi);
  }
}

std::expected<void, std::string> walk_gif(std::string_view b) {
  if (b.empty() || byte_at(b, b.size() - 1) != 0x3B) return fail("GIF 缺少结束标记，文件可能尚未写完或已截断");
  return {};
}

std::expected<void, std::string> walk_webp(std::string_view b) {
  if (b.size() < 8) return fail("WebP RIFF 头未写完");
  const std::uint64_t riff_end = static_cast<std::uint64_t>(le32(b, 4)) + 8;
  if (riff_end > b.size()) return fail("WebP RIFF 数据未写完");
  std::uint64_t pos = 12;
  while (pos < riff_end) {
    if (riff_end - pos < 8) return fail("WebP chunk 头未写完");
    const std::string_view fourcc = b.substr(static_cast<std::size_t>(pos), 4);
    if (fourcc == "ANIM" || fourcc == "ANMF") return fail("暂不支持动画 WebP 完整解码，请先导出静态帧");
    const std::uint64_t size = le32(b, static_cast<std::size_t>(pos) + 4);
    pos += 8 + size + (size % 2);
    if (pos > riff_end) return fail("WebP chunk 数据未写完");
  }
  return {};
}

}  // namespace raster_detail

std::string_view raster_codec_mime(RasterCodec codec) noexcept {
  switch (codec) {
    case RasterCodec::png: return "image/png";
    case RasterCodec::jpeg: return "image/jpeg";
    case RasterCodec::gif: return "image/gif";
    case RasterCodec::webp: return "image/webp";
    case RasterCodec::bmp: return "image/bmp";
  }
  return "image/png";
}

std::size_t layout_channels(PixelLayout layout) noexcept {
  switch (layout) {
    case PixelLayout::luma8:
    case PixelLayout::luma16: return 1;
    case PixelLayout::luma_alpha8:
    case PixelLayout::luma_alpha16: return 2;
    case PixelLayout::rgb8:
    case PixelLayout::rgb16:
    case PixelLayout::rgb32f: return 3;
    case PixelLayout::rgba8:
    case PixelLayout::rgba16:
    case PixelLayout::rgba32f: return 4;
  }
  return 4;
}

std::size_t layout_sample_bytes(PixelLayout layout) noexcept {
  switch (layout) {
    case PixelLayout::luma8:
    case PixelLayout::luma_alpha8:
    case PixelLayout::rgb8:
    case PixelLayout::rgba8: return 1;
    case PixelLayout::luma16:
    case PixelLayout::luma_alpha16:
    case PixelLayout::rgb16:
    case PixelLayout::rgba16: return 2;
    case PixelLayout::rgb32f:
    case PixelLayout::rgba32f: return 4;
  }
  return 1;
}

bool layout_has_alpha(PixelLayout layout) noexcept {
  const std::size_t channels = layout_channels(layout);
  return channels == 2 || channels == 4;
}

PixelBudgetLease::PixelBudgetLease(PixelBudgetLease&& other) noexcept : amount_(other.amount_) { other.amount_ = 0; }

PixelBudgetLease& PixelBudgetLease::operator=(PixelBudgetLease&& other) noexcept {
  if (this != &other) {
    release();
    amount_ = other.amount_;
    other.amount_ = 0;
  }
  return *this;
}

PixelBudgetLease::~PixelBudgetLease() { release(); }

void PixelBudgetLease::release() noexcept {
  if (amount_ != 0) raster_detail::g_pixel_budget.fetch_sub(amount_, std::memory_order_acq_rel);
  amount_ = 0;
}

std::expected<PixelBudgetLease, std::string> reserve_pixel_budget(std::uint64_t amount) {
  std::uint64_t current = raster_detail::g_pixel_budget.load(std::memory_order_acquire);
  while (true) {
    const std::uint64_t next = current + amount;
    if (next < current || next > kPixelBudgetBytes) return raster_detail::fail(raster_detail::kBudgetExhausted);
    if (raster_detail::g_pixel_budget.compare_exchange_weak(current, next, std::memory_order_acq_rel)) {
      return PixelBudgetLease(amount);
    }
  }
}

std::uint64_t pixel_budget_in_use() noexcept { return raster_detail::g_pixel_budget.load(std::memory_order_acquire); }

std::expected<DecodedRaster, std::string> decode_raster(std::string_view bytes) {
  namespace d = raster_detail;
  if (bytes.empty() || bytes.size() > kRawImageByteLimit) return d::fail(d::kByteCount);
  const d::Detected format = d::detect_format(bytes);
  if (format == d::Detected::unknown) return raster_decoders::prefixed_error(d::kUnknownFormat, "文件签名不属于任何已知图片格式");
  switch (format) {
    case d::Detected::png:
      if (auto walked = d::walk_png(bytes); !walked) return std::unexpected(walked.error());
      return raster_decoders::decode_png(bytes);
    case d::Detected::jpeg:
      if (auto walked = d::walk_jpeg(bytes); !walked) return std::unexpected(walked.error());
      return raster_decoders::decode_jpeg(bytes);
    case d::Detected::gif:
      if (auto walked = d::walk_gif(bytes); !walked) return std::unexpected(walked.error());
      return raster_decoders::decode_gif(bytes);
    case d::Detected::webp:
      if (auto walked = d::walk_webp(bytes); !walked) return std::unexpected(walked.error());
      return raster_decoders::decode_webp(bytes);
    case d::Detected::bmp: return raster_decoders::decode_bmp(bytes);
    default: return d::fail(d::kUnsupportedFormat);
  }
}

std::expected<void, std::string> check_file_unchanged_after_read(const FileReadStamp& before,
                                                                 const FileReadStamp& after,
                                                                 std::uint64_t bytes_read) {
  namespace d = raster_detail;
  if (bytes_read > kRawImageByteLimit) return d::fail(d::kReadOverLimit);
  if (before.size != after.size || before.size != bytes_read) return d::fail(d::kChangedWhileRead);
  if (before.modified.has_value() != after.modified.has_value()) return d::fail(d::kChangedWhileRead);
  if (before.modified && (before.modified->tv_sec != after.modified->tv_sec ||
                          before.modified->tv_nsec != after.modified->tv_nsec)) {
    return d::fail(d::kChangedWhileRead);
  }
  return {};
}

namespace raster_detail {

std::expected<FileReadStamp, std::string> stamp_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::system_category().message(errno));
  FileReadStamp stamp;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.modified = st.st_mtim;
  return stamp;
}

}  // namespace raster_detail

std::optional<std::string_view> sniff_image_type(std::string_view bytes) noexcept {
  switch (raster_detail::detect_format(bytes)) {
    case raster_detail::Detected::png:
      return "image/png";
    case raster_detail::Detected::jpeg:
      return "image/jpeg";
    case raster_detail::Detected::gif:
      return "image/gif";
    case raster_detail::Detected::webp:
      return "image/webp";
    case raster_detail::Detected::bmp:
      return "image/bmp";
    case raster_detail::Detected::tiff:
      return "image/tiff";
    default:
      return std::nullopt;
  }
}

std::expected<std::string, std::string> read_image_file(const std::filesystem::path& path) {
  namespace d = raster_detail;
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::system_category().message(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::system_category().message(errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kRawImageByteLimit) {
    return d::fail(d::kNotRegularOrTooLarge);
  }
  FileReadStamp before;
  before.size = static_cast<std::uint64_t>(st.st_size);
  before.modified = st.st_mtim;

  constexpr std::uint64_t kReadCap = kRawImageByteLimit + 1;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(before.size + 1, kReadCap)));
  std::size_t used = 0;
  while (true) {
    if (used == bytes.size()) {
      if (used >= kReadCap) break;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(used * 2 + 4096, kReadCap)));
    }
    const ssize_t got = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::system_category().message(errno));
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  bytes.resize(used);
  auto after = d::stamp_of(fd.get());
  if (!after) return std::unexpected(after.error());
  if (auto same = check_file_unchanged_after_read(before, *after, used); !same) return std::unexpected(same.error());
  return bytes;
}

}  // namespace hadrel::agent_core
