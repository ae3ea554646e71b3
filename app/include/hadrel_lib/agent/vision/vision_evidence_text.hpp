// The text the vision side-car hands to a run's model in place of images:
// understand-mode evidence with its labelled sections and length cap, the
// compact JSON of a review, and the per-image rows of a batch. Every label is
// read by the model, so the texts are fixed. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_types/vision_evidence.hpp>

namespace hadrel::app::agent_vision {

// Where the images of a side-car call came from.
enum class VisionSource : std::uint8_t { user = 0, tool = 1, inspect = 2 };

// "用户图片" / "user image", "工具截图" / "tool screenshot", "按需看图" / "inspect_image".
std::string_view vision_source_label(VisionSource source, bool chinese) noexcept;
// The telemetry word: "user", "tool", "inspect".
std::string_view vision_source_word(VisionSource source) noexcept;

inline constexpr std::size_t kEvidenceTextChars = 2000;

// Header, newline, sections; over 2000 characters the first 1999 and "…".
std::string render_vision_evidence_text(const types::VisionEvidence& evidence, VisionSource source,
                                        std::string_view model_id, bool chinese);

struct ReviewFinding {
  std::string issue;
  std::string evidence;
  std::string suggestion;
  std::optional<std::string> severity;  // "blocking" or "polish"
  bool operator==(const ReviewFinding&) const = default;
};

struct ImageReview {
  std::string summary;
  std::vector<ReviewFinding> findings;
  std::vector<std::string> uncertainty;
  std::optional<bool> shippable;
  bool operator==(const ImageReview&) const = default;
};

// "[visual review · <model>]\n" and the review as compact JSON (summary,
// findings, uncertainty, then shippable when the model gave it).
std::string render_image_review_text(const ImageReview& review, std::string_view model_id);

// One accepted batch row, texts already trimmed.
struct BatchRow {
  std::string evidence;
  std::string uncertainty;
};

// A JSON array with one element per image: null, or the marker with the
// evidence (first 800 characters) and uncertainty (first 240 characters).
std::string render_batch_text(const std::vector<std::optional<BatchRow>>& rows, bool chinese);

}  // namespace hadrel::app::agent_vision
