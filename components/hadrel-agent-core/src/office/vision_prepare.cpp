#include <hadrel_agent_core/office/vision_prepare.hpp>

#include <algorithm>

namespace hadrel::agent_core {

std::string_view PreparedVisionImage::bytes() const noexcept {
  if (const auto* borrowed = std::get_if<std::string_view>(&data)) return *borrowed;
  return std::get<std::string>(data);
}

namespace vision_prepare_detail {

constexpr std::string_view kLosslessLongEdge = "无损模式不缩小像素尺寸；图片长边超过2048，请按原图裁取必要区域";
constexpr std::string_view kLosslessTooLarge = "无损编码仍超过2MiB；请按原图裁取必要区域，不会自动改为有损压缩";
constexpr std::string_view kShrinkFloor = "图片无法在尺寸/2MiB预算内编码";

PreparedVisionImage encoded_result(std::string bytes, std::string_view mime, const RasterImage& sent,
                                   std::uint32_t source_width, std::uint32_t source_height, bool lossless) {
  PreparedVisionImage out;
  out.data = std::move(bytes);
  out.mime_type = std::string(mime);
  out.sent_width = sent.width;
  out.sent_height = sent.height;
  out.source_width = source_width;
  out.source_height = source_height;
  out.lossless = lossless;
  return out;
}

std::expected<PreparedVisionImage, std::string> encoding_loop(RasterImage current, VisionEncoding encoding,
                                                              std::uint32_t source_width, std::uint32_t source_height,
                                                              bool lossless_mode) {
  while (true) {
    if (auto encoded = encode_vision_image(current, encoding)) {
      const bool png = encoding == VisionEncoding::png;
      const bool same_size = current.width == source_width && current.height == source_height;
      return encoded_result(std::move(*encoded), png ? "image/png" : "image/jpeg", current, source_width,
                            source_height, png && same_size);
    }
    if (lossless_mode) return std::unexpected(std::string(kLosslessTooLarge));
    const std::uint64_t v = 3ULL * std::max(current.width, current.height);
    if (v < 128) return std::unexpected(std::string(kShrinkFloor));
    current = resize_to_fit(current, static_cast<std::uint32_t>(v / 4));
  }
}

}  // namespace vision_prepare_detail

std::expected<PreparedVisionImage, std::string> prepare_vision_image(std::string_view bytes, bool lossless) {
  namespace d = vision_prepare_detail;
  if (bytes.size() > kRawImageByteLimit) return std::unexpected(std::string("图片原始字节超过64MiB"));
  auto decoded = decode_raster(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  // The lease in `decoded` stays held until this function returns.
  const std::uint8_t orientation = decoded->orientation;
  const bool oriented = orientation != 1;
  RasterImage image = apply_orientation(std::move(decoded->image), orientation);
  const std::uint32_t source_width = image.width;
  const std::uint32_t source_height = image.height;
  const std::uint32_t long_edge = std::max(image.width, image.height);
  const bool lossy = !lossless;
  const RasterCodec codec = decoded->codec;

  auto finish = [&](std::expected<PreparedVisionImage, std::string> result) {
    if (result) {
      result->frames = decoded->frames;
      result->orientation_applied = oriented;
    }
    return result;
  };
  auto jpeg_or_png = [&](const RasterImage& img) {
    return lossy && is_fully_opaque(img) ? VisionEncoding::jpeg : VisionEncoding::png;
  };

  if (long_edge > kVisionLongEdge) {
    if (lossless) return std::unexpected(std::string(d::kLosslessLongEdge));
    RasterImage smaller = resize_to_fit(image, kVisionLongEdge);
    const VisionEncoding encoding = is_fully_opaque(smaller) ? VisionEncoding::jpeg : VisionEncoding::png;
    return finish(d::encoding_loop(std::move(smaller), encoding, source_width, source_height, lossless));
  }
  if (codec == RasterCodec::gif || codec == RasterCodec::bmp) {
    const VisionEncoding encoding = jpeg_or_png(image);
    return finish(d::encoding_loop(std::move(image), encoding, source_width, source_height, lossless));
  }
  if (codec == RasterCodec::png && layout_sample_bytes(image.layout) == 1) {
    if (lossy && bytes.size() >= kJpegCandidateBytes && is_fully_opaque(image)) {
      if (auto jpeg = encode_vision_image(image, VisionEncoding::jpeg)) {
        if (auto kept = keep_smaller_jpeg(std::move(*jpeg), bytes.size())) {
          return finish(d::encoded_result(std::move(*kept), "image/jpeg", image, source_width, source_height, false));
        }
      }
    }
    if (bytes.size() >= kWebpCandidateBytes) {
      if (auto webp = encode_lossless_webp(image)) {
        if (webp->size() >= kSmallestReencode && webp->size() <= 4 * bytes.size() / 5) {
          return finish(d::encoded_result(std::move(*webp), "image/webp", image, source_width, source_height, true));
        }
      }
    }
  }
  if (bytes.size() <= kVisionOutputBudget && !oriented) {
    PreparedVisionImage out;
    out.data = bytes;
    out.mime_type = std::string(raster_codec_mime(codec));
    out.sent_width = source_width;
    out.sent_height = source_height;
    out.source_width = source_width;
    out.source_height = source_height;
    out.lossless = true;
    return finish(std::move(out));
  }
  const VisionEncoding encoding = jpeg_or_png(image);
  return finish(d::encoding_loop(std::move(image), encoding, source_width, source_height, lossless));
}

}  // namespace hadrel::agent_core
