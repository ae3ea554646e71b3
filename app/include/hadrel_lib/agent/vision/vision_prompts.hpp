// The one message the vision side-car sends a vision model, per mode, source
// and language, and the checks that turn the model's answer into the text
// handed to the run (or into a failed attempt with its stage and message).
// Pure apart from the debug line on standard error; thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_lib/agent/vision/vision_evidence_text.hpp>

namespace hadrel::app::agent_vision {

enum class VisionMode : std::uint8_t { understand, review, batch };

// "understand" for understand and batch, "review" for review.
std::string_view vision_mode_word(VisionMode mode) noexcept;

// Chinese when the locale begins with "zh" in any case.
bool is_chinese_locale(std::string_view locale) noexcept;

inline constexpr std::size_t kVisionQuestionChars = 500;
// The question as sent: whole in review mode, else its first 500 characters.
std::string vision_question(std::string_view question, VisionMode mode);

// The text of the one user message; `question` is already cut.
std::string build_vision_prompt(VisionMode mode, VisionSource source, bool chinese, std::string_view question);

inline constexpr std::string_view kStageEmptyResponse = "empty_response";
inline constexpr std::string_view kStageResponseSchema = "response_schema";

struct VisionCheckFailure {
  std::string stage;    // "empty_response" or "response_schema"
  std::string message;
};

struct VisionAnswerContext {
  VisionMode mode = VisionMode::understand;
  VisionSource source = VisionSource::user;
  bool chinese = true;
  std::string model_id;
  std::size_t image_count = 0;
  std::string run_key;  // named in the debug line of a schema rejection
};

// The rendered text for the run, or the failed check.
std::expected<std::string, VisionCheckFailure> check_vision_answer(std::string_view answer,
                                                                   const VisionAnswerContext& context);

// The review as decoded and normalised (blank findings dropped, at most 5;
// blank uncertainty dropped, at most 3), or the failure message.
std::expected<ImageReview, std::string> decode_image_review(std::string_view answer);

// One entry per image: the accepted row or none; the failure message when the
// answer is no object, has no `images` array or matches no image.
std::expected<std::vector<std::optional<BatchRow>>, std::string> decode_batch_rows(std::string_view answer,
                                                                                  std::size_t image_count);

}  // namespace hadrel::app::agent_vision
