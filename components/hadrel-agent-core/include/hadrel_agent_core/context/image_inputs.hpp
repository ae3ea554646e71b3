// Image inputs of a model request: the loader that turns an attached image
// (a file, or bytes captured for the session) into a data-URL content part
// within its byte limits, the `image_input_status` record of a transformed
// image, the note that tells the model which images it really received, and
// the process-wide cache of prepared images. The cache is safe for concurrent
// use; everything else is per call.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_llm/llm_types.hpp>
#include <hadrel_repos/message_json_columns.hpp>

namespace hadrel::agent_core {

struct PreparedVisionImage;

// Refusal codes of the image loader.
inline constexpr std::string_view kImageFileUnavailable = "file_unavailable";
inline constexpr std::string_view kImageNotAFile = "not_a_file";
inline constexpr std::string_view kImageByteLimit = "byte_limit";
inline constexpr std::string_view kImageTooSmall = "image_too_small";
inline constexpr std::string_view kImageReadFailed = "image_read_failed";
inline constexpr std::string_view kImageInvalidRaster = "invalid_raster";
inline constexpr std::string_view kImageCaptureUnavailable = "capture_unavailable";
inline constexpr std::string_view kImageRequestByteLimit = "request_byte_limit";
inline constexpr std::string_view kImageLimit = "image_limit";
inline constexpr std::string_view kProviderImageLimit = "provider_image_limit";

inline constexpr std::uint64_t kTinyImageBytes = 2048;
inline constexpr std::uint32_t kTinyImageSide = 32;

// What the session captured for an attachment path: the verified bytes, or
// the mark that the capture is unavailable (bytes absent).
struct CapturedImage {
  std::optional<std::string> bytes;
};

// The provider's limits for one request, consulted with each image's data URL
// size; a refusal names its reason code.
class RequestImageLimits {
 public:
  virtual ~RequestImageLimits() = default;
  virtual std::optional<std::string> refuse(std::uint64_t data_url_bytes) const = 0;
};

struct LoadedImage {
  llm::LlmContentPart part;                        // data URL, detail "auto"
  std::uint64_t bytes = 0;                         // data URL length
  std::optional<nlohmann::ordered_json> metadata;  // image_input_status when transformed
};

// A refusal (a reason code above) or the loaded image.
std::expected<LoadedImage, std::string> load_attachment_image(const std::filesystem::path& path,
                                                              std::uint64_t per_image_max,
                                                              std::uint64_t remaining_request_bytes,
                                                              const std::optional<CapturedImage>& captured,
                                                              const RequestImageLimits* limits);

// Kind "image" (any ASCII case) or a png/jpg/jpeg/webp/gif extension of the path or name.
bool is_image_attachment(const repos::Attachment& attachment);

// The nine-key object in its fixed order, or none when nothing was transformed.
std::optional<nlohmann::ordered_json> build_image_input_status(bool transformed, const PreparedVisionImage& prepared,
                                                               std::uint64_t source_bytes);

// What one request sent as images for one message.
struct ImageInputStatus {
  std::string message_id;
  std::vector<std::uint32_t> sent_attachment_indices;
  std::vector<nlohmann::ordered_json> transformed;
  std::vector<std::pair<std::uint32_t, std::string>> omitted;  // (attachment index, reason)
};

// None when nothing was omitted or transformed.
std::optional<std::string> image_input_status_note(const ImageInputStatus& status);

struct CachedVisionImage {
  llm::LlmContentPart part;
  std::optional<nlohmann::ordered_json> status;
  std::uint64_t sent_bytes = 0;
  std::uint64_t weight() const noexcept;  // data URL length
};

using VisionCacheKey = std::array<std::uint8_t, 32>;

// At most 32 entries and 8 MiB of data URL text, oldest evicted first.
// Safe for concurrent use; values are shared, so a reader may keep one after
// it was evicted.
class VisionImageCache {
 public:
  static constexpr std::size_t kMaxEntries = 32;
  static constexpr std::uint64_t kMaxWeight = 8'388'608;

  void insert(const VisionCacheKey& key, std::shared_ptr<const CachedVisionImage> value);
  // A hit becomes the newest entry.
  std::shared_ptr<const CachedVisionImage> lookup(const VisionCacheKey& key);
  std::size_t size() const;
  std::uint64_t total_weight() const;

 private:
  struct Entry {
    VisionCacheKey key;
    std::shared_ptr<const CachedVisionImage> value;
    std::uint64_t weight = 0;
  };
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;  // oldest first
  std::uint64_t total_ = 0;
};

VisionImageCache& shared_vision_image_cache();

VisionCacheKey vision_cache_key(std::string_view bytes);

}  // namespace hadrel::agent_core
