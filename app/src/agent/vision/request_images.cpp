#include <hadrel_lib/agent/vision/request_images.hpp>

#include <algorithm>

#include <hadrel_agent_core/office/raster.hpp>
#include <hadrel_lib/agent/vision/vision_models.hpp>
#include <hadrel_types/provider_artwork.hpp>

namespace hadrel::app::agent_vision {
namespace {

bool accepted_type(std::string_view mime) {
  return mime == "image/jpeg" || mime == "image/webp" || mime == "image/png";
}

llm::LlmMessage user_message(std::string_view text, std::vector<llm::LlmContentPart> parts) {
  llm::LlmMessage message;
  message.role = "user";
  message.content = std::string(text);
  message.content_parts = std::move(parts);
  return message;
}

}  // namespace

std::vector<llm::LlmMessage> build_request_image_messages(const std::vector<PendingImage>& pending) {
  std::vector<llm::LlmContentPart> desktop;
  std::vector<llm::LlmContentPart> workspace;
  bool too_small = false;
  for (const auto& image : pending) {
    if (!image.bytes) continue;
    if (image.size > kRequestImageMaxBytes || !accepted_type(image.mime_type)) continue;
    const bool dimensions_known = image.width > 0 && image.height > 0;
    if (image.size < kRequestImageMinBytes ||
        (dimensions_known && std::min(image.width, image.height) < kRequestImageMinSide)) {
      too_small = true;
      continue;
    }
    const auto sniffed = agent_core::sniff_image_type(*image.bytes);
    if (!sniffed || !accepted_type(*sniffed)) continue;
    auto part = llm::LlmContentPart::image_url(
        "data:" + std::string(*sniffed) + ";base64," + types::base64_encode(*image.bytes), "auto");
    (image.desktop_capture ? desktop : workspace).push_back(std::move(part));
  }
  std::vector<llm::LlmMessage> messages;
  if (!desktop.empty()) {
    desktop.resize(std::min(desktop.size(), kRequestImagesPerRequest));
    messages.push_back(user_message(kDesktopEvidenceText, desktop));
  }
  if (desktop.size() <= 3 && !workspace.empty()) {
    workspace.resize(std::min(workspace.size(), kRequestImagesPerRequest - desktop.size()));
    messages.push_back(user_message(kWorkspaceImagesText, std::move(workspace)));
  }
  if (messages.empty() && too_small) messages.push_back(user_message(kClearerPictureText, {}));
  return messages;
}

ImageCapability model_accepts_images(const agent_core::ModelSelection* selection, const HostVisionOverlay* overlay,
                                     const std::set<std::string>& multimodal_profiles) {
  if (!selection) return ImageCapability::unknown;
  if (overlay && overlay->provider_id == selection->provider_id) {
    const auto it = overlay->models.find(selection->model_id);
    return it != overlay->models.end() && it->second ? ImageCapability::yes : ImageCapability::no;
  }
  return model_reads_images(selection->model_id, *selection, multimodal_profiles) ? ImageCapability::yes
                                                                                  : ImageCapability::no;
}

std::size_t count_present_images(const std::vector<llm::LlmMessage>& messages) {
  std::size_t count = 0;
  for (const auto& message : messages) {
    for (const auto& part : message.content_parts) {
      const auto* image = std::get_if<llm::LlmContentPart::ImageUrl>(&part.value);
      if (image && !image->url.empty()) ++count;
    }
  }
  return count;
}

std::string image_rejection_code(const std::optional<std::string>& overlay_code) {
  if (overlay_code) return *overlay_code;
  return std::string(kImageRejectedCode);
}

}  // namespace hadrel::app::agent_vision
