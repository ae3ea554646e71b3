#include <hadrel_agent_core/context/image_inputs.hpp>

#include <algorithm>
#include <system_error>

#include <openssl/sha.h>
#include <sys/stat.h>

#include <hadrel_agent_core/context/shortcuts.hpp>
#include <hadrel_agent_core/office/raster.hpp>
#include <hadrel_agent_core/office/vision_prepare.hpp>
#include <hadrel_types/provider_artwork.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

namespace image_inputs_detail {

std::unexpected<std::string> refuse(std::string_view code) { return std::unexpected(std::string(code)); }

bool has_image_extension(std::string_view path) { return attachment_kind_for_path(path) == "image"; }

llm::LlmContentPart data_url_part(const PreparedVisionImage& prepared) {
  std::string url = "data:";
  url.append(prepared.mime_type);
  url.append(";base64,");
  url.append(types::base64_encode(prepared.bytes()));
  return llm::LlmContentPart::image_url(std::move(url), std::string("auto"));
}

std::uint64_t url_length(const llm::LlmContentPart& part) {
  if (const auto* image = std::get_if<llm::LlmContentPart::ImageUrl>(&part.value)) return image->url.size();
  return 0;
}

}  // namespace image_inputs_detail

bool is_image_attachment(const repos::Attachment& attachment) {
  namespace d = image_inputs_detail;
  return util::ascii_lower(attachment.kind) == "image" || d::has_image_extension(attachment.path) ||
         d::has_image_extension(attachment.name);
}

std::optional<nlohmann::ordered_json> build_image_input_status(bool transformed, const PreparedVisionImage& prepared,
                                                               std::uint64_t source_bytes) {
  if (!transformed) return std::nullopt;
  nlohmann::ordered_json status;
  status["sourceWidth"] = prepared.source_width;
  status["sourceHeight"] = prepared.source_height;
  status["sentWidth"] = prepared.sent_width;
  status["sentHeight"] = prepared.sent_height;
  status["sourceBytes"] = source_bytes;
  status["sentBytes"] = prepared.bytes().size();
  status["mimeType"] = prepared.mime_type;
  status["lossless"] = prepared.lossless;
  status["orientationApplied"] = prepared.orientation_applied;
  return status;
}

std::optional<std::string> image_input_status_note(const ImageInputStatus& status) {
  if (status.omitted.empty() && status.transformed.empty()) return std::nullopt;
  nlohmann::ordered_json object;
  object["messageId"] = status.message_id;
  auto omitted = nlohmann::ordered_json::array();
  for (const auto& [index, reason] : status.omitted) {
    nlohmann::ordered_json entry;
    entry["attachmentIndex"] = index;
    entry["reason"] = reason;
    omitted.push_back(std::move(entry));
  }
  object["omitted"] = std::move(omitted);
  object["sentAttachmentIndices"] = status.sent_attachment_indices;
  object["sentImages"] = status.sent_attachment_indices.size();
  object["transformed"] = status.transformed;
  std::string note = "[图片附件发送状态 / image_input_status]\n";
  note.append(object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  note.append(
      "\nOnly sentImages were provided as image parts; omitted attachments were not seen. Transport copies may be "
      "compressed/resized; source files are unchanged. Attachment paths are not visual evidence.");
  return note;
}

std::uint64_t CachedVisionImage::weight() const noexcept { return image_inputs_detail::url_length(part); }

void VisionImageCache::insert(const VisionCacheKey& key, std::shared_ptr<const CachedVisionImage> value) {
  if (!value) return;
  const std::uint64_t weight = value->weight();
  std::lock_guard lock(mutex_);
  if (weight > kMaxWeight) return;
  for (const Entry& entry : entries_) {
    if (entry.key == key) return;
  }
  while (!entries_.empty() && (entries_.size() >= kMaxEntries || total_ + weight > kMaxWeight)) {
    total_ -= entries_.front().weight;
    entries_.pop_front();
  }
  entries_.push_back(Entry{key, std::move(value), weight});
  total_ += weight;
}

std::shared_ptr<const CachedVisionImage> VisionImageCache::lookup(const VisionCacheKey& key) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key) continue;
    Entry hit = std::move(*it);
    entries_.erase(it);
    entries_.push_back(std::move(hit));
    return entries_.back().value;
  }
  return nullptr;
}

std::size_t VisionImageCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t VisionImageCache::total_weight() const {
  std::lock_guard lock(mutex_);
  return total_;
}

VisionImageCache& shared_vision_image_cache() {
  static VisionImageCache cache;
  return cache;
}

VisionCacheKey vision_cache_key(std::string_view bytes) {
  VisionCacheKey key{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), key.data());
  return key;
}

std::expected<LoadedImage, std::string> load_attachment_image(const std::filesystem::path& path,
                                                              std::uint64_t per_image_max,
                                                              std::uint64_t remaining_request_bytes,
                                                              const std::optional<CapturedImage>& captured,
                                                              const RequestImageLimits* limits) {
  namespace d = image_inputs_detail;
  std::string raw;
  if (captured) {
    if (!captured->bytes) return d::refuse(kImageCaptureUnavailable);
    raw = *captured->bytes;
  } else {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return d::refuse(kImageFileUnavailable);
    if (!S_ISREG(st.st_mode)) return d::refuse(kImageNotAFile);
    if (static_cast<std::uint64_t>(st.st_size) > per_image_max) return d::refuse(kImageByteLimit);
    if (static_cast<std::uint64_t>(st.st_size) < kTinyImageBytes) return d::refuse(kImageTooSmall);
    auto bytes = read_image_file(path);
    if (!bytes) return d::refuse(kImageReadFailed);
    raw = std::move(*bytes);
  }
  if (raw.size() > per_image_max) return d::refuse(kImageByteLimit);
  if (raw.size() < kTinyImageBytes) return d::refuse(kImageTooSmall);

  const VisionCacheKey key = vision_cache_key(raw);
  std::shared_ptr<const CachedVisionImage> value = shared_vision_image_cache().lookup(key);
  if (!value) {
    auto prepared = prepare_vision_image(raw, false);
    if (!prepared) return d::refuse(kImageInvalidRaster);
    if (std::min(prepared->source_width, prepared->source_height) < kTinyImageSide) return d::refuse(kImageTooSmall);
    auto fresh = std::make_shared<CachedVisionImage>();
    fresh->part = d::data_url_part(*prepared);
    fresh->status = build_image_input_status(!prepared->passed_through(), *prepared, raw.size());
    fresh->sent_bytes = prepared->bytes().size();
    value = fresh;
    shared_vision_image_cache().insert(key, value);
  }
  const std::uint64_t size = value->weight();
  if (size > remaining_request_bytes) return d::refuse(kImageRequestByteLimit);
  if (limits != nullptr) {
    if (auto refusal = limits->refuse(size)) return std::unexpected(std::move(*refusal));
  }
  return LoadedImage{value->part, size, value->status};
}

}  // namespace hadrel::agent_core
