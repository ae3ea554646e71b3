// Image input limits: every raster image bound for a vision model is read with
// a size cap and a changed-while-read check, walked for structural
// completeness, and only then decoded under fixed decoder limits and a
// process-wide pixel budget. Failures are one human-readable text that callers
// pass on unchanged. All operations are synchronous; the budget is lock-free
// and safe for concurrent use, everything else is per call.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::agent_core {

inline constexpr std::uint64_t kRawImageByteLimit = 67'108'864;
inline constexpr std::uint64_t kPixelBudgetBytes = 268'435'456;
inline constexpr std::uint32_t kDecoderMaxSide = 32'768;

enum class RasterCodec : std::uint8_t { png, jpeg, gif, webp, bmp };

// "image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp".
std::string_view raster_codec_mime(RasterCodec codec) noexcept;

// The media type the first bytes name: "image/png", "image/jpeg",
// "image/gif", "image/webp", "image/bmp" or "image/tiff"; none otherwise.
std::optional<std::string_view> sniff_image_type(std::string_view bytes) noexcept;

// Sample layout of decoded pixels; 16-bit samples in native byte order.
enum class PixelLayout : std::uint8_t {
  luma8,
  luma_alpha8,
  rgb8,
  rgba8,
  luma16,
  luma_alpha16,
  rgb16,
  rgba16,
  rgb32f,
  rgba32f,
};

std::size_t layout_channels(PixelLayout layout) noexcept;
std::size_t layout_sample_bytes(PixelLayout layout) noexcept;
inline std::size_t layout_pixel_bytes(PixelLayout layout) noexcept {
  return layout_channels(layout) * layout_sample_bytes(layout);
}
bool layout_has_alpha(PixelLayout layout) noexcept;

// Row-major pixels without padding.
struct RasterImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::rgba8;
  std::vector<std::uint8_t> pixels;
};

// A reservation in the process-wide pixel budget, released when dropped.
// Move-only; may be released on any thread.
class PixelBudgetLease {
 public:
  PixelBudgetLease() = default;
  PixelBudgetLease(PixelBudgetLease&& other) noexcept;
  PixelBudgetLease& operator=(PixelBudgetLease&& other) noexcept;
  PixelBudgetLease(const PixelBudgetLease&) = delete;
  PixelBudgetLease& operator=(const PixelBudgetLease&) = delete;
  ~PixelBudgetLease();

  std::uint64_t amount() const noexcept { return amount_; }

 private:
  friend std::expected<PixelBudgetLease, std::string> reserve_pixel_budget(std::uint64_t amount);
  explicit PixelBudgetLease(std::uint64_t amount) noexcept : amount_(amount) {}
  void release() noexcept;
  std::uint64_t amount_ = 0;
};

// Never blocks: fails with the budget text when the reservation would take
// the process total above 256 MiB.
std::expected<PixelBudgetLease, std::string> reserve_pixel_budget(std::uint64_t amount);
// Bytes reserved by live leases right now.
std::uint64_t pixel_budget_in_use() noexcept;

struct DecodedRaster {
  RasterImage image;
  PixelBudgetLease lease;
  std::uint64_t frames = 1;
  std::uint8_t orientation = 1;  // EXIF value 1..8
  RasterCodec codec = RasterCodec::png;
};

// Checks length, signature and completeness, then decodes within the limits.
std::expected<DecodedRaster, std::string> decode_raster(std::string_view bytes);

// Reads at most 64 MiB + 1 bytes and refuses a file that changed meanwhile.
std::expected<std::string, std::string> read_image_file(const std::filesystem::path& path);

// What the changed-while-read check compares of a file.
struct FileReadStamp {
  std::uint64_t size = 0;
  std::optional<std::timespec> modified;
};

// Succeeds when sizes before, after and read agree and the modification time
// did not move; more than 64 MiB read fails first.
std::expected<void, std::string> check_file_unchanged_after_read(const FileReadStamp& before,
                                                                 const FileReadStamp& after,
                                                                 std::uint64_t bytes_read);

}  // namespace hadrel::agent_core
