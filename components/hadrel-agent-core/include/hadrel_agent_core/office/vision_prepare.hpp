// Vision image preparation: the raw bytes of one image become what a vision
// model is sent — at most 2 MiB of JPEG, PNG or lossless WebP (or the input
// itself when it already qualifies), upright, with a long edge of at most
// 2,048 pixels — with a record of what was done. Synchronous and CPU-bound;
// no shared state beyond the pixel budget lease of the decode.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <hadrel_agent_core/office/raster.hpp>

namespace hadrel::agent_core {

inline constexpr std::uint64_t kVisionOutputBudget = 2'097'152;
inline constexpr std::uint32_t kVisionLongEdge = 2'048;
inline constexpr std::uint64_t kJpegCandidateBytes = 98'304;
inline constexpr std::uint64_t kWebpCandidateBytes = 262'144;
inline constexpr std::uint64_t kSmallestReencode = 2'048;
inline constexpr int kVisionJpegQuality = 90;

struct PreparedVisionImage {
  // The caller's bytes themselves (pass-through) or newly encoded bytes.
  std::variant<std::string_view, std::string> data;
  std::string mime_type;
  std::uint64_t frames = 1;
  std::uint32_t sent_width = 0;
  std::uint32_t sent_height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  bool orientation_applied = false;
  bool lossless = false;

  std::string_view bytes() const noexcept;
  bool passed_through() const noexcept { return std::holds_alternative<std::string_view>(data); }
};

// `lossless` forbids reducing pixel dimensions and lossy encodings.
std::expected<PreparedVisionImage, std::string> prepare_vision_image(std::string_view bytes, bool lossless);

// The output buffer of the vision encoders: refuses any write that would take
// it above 2 MiB ("vision encoding byte budget"); an empty write succeeds.
class VisionBudgetWriter {
 public:
  std::expected<void, std::string> write(std::string_view bytes);
  const std::string& buffer() const noexcept { return buffer_; }
  std::string take() noexcept { return std::move(buffer_); }

 private:
  std::string buffer_;
};

enum class VisionEncoding : std::uint8_t { jpeg, png };

// The image encoded within the 2 MiB budget, or none.
std::optional<std::string> encode_vision_image(const RasterImage& image, VisionEncoding encoding);
std::optional<std::string> encode_lossless_webp(const RasterImage& image);
// The encoded JPEG when it has at least 2,048 bytes and at most 4/5 of the input.
std::optional<std::string> keep_smaller_jpeg(std::string encoded, std::uint64_t input_size);

// Pixel operations of the preparation.
RasterImage apply_orientation(RasterImage image, std::uint8_t orientation);
// Aspect-preserving triangle-filter resize to fit within bound x bound.
RasterImage resize_to_fit(const RasterImage& image, std::uint32_t bound);
bool is_fully_opaque(const RasterImage& image) noexcept;

}  // namespace hadrel::agent_core
