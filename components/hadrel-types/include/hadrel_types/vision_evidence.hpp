// The checked description of an image that a vision model returns as JSON:
// finding the object in a reply, checking it field by field (every failing
// field reported by its path so the model can be asked again) and cutting
// over-long parts to fixed limits. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::types {

struct OcrLine {
  std::string text;  // may be empty
  std::optional<std::string> language;
  bool operator==(const OcrLine&) const = default;
};

struct LayoutRegion {
  std::string type;
  std::string text;
  std::int64_t reading_order = 0;
  bool operator==(const LayoutRegion&) const = default;
};

struct EvidenceEntity {
  std::string name;
  std::string type;
  std::optional<std::string> evidence;
  bool operator==(const EvidenceEntity&) const = default;
};

struct EvidenceRelation {
  std::string subject;
  std::string predicate;
  std::string object;
  bool operator==(const EvidenceRelation&) const = default;
};

// Limits, in characters (Unicode scalar values) for texts and in elements for lists.
inline constexpr std::size_t kVisionSummaryChars = 300;
inline constexpr std::size_t kVisionOcrTextChars = 800;
inline constexpr std::size_t kVisionOcrLines = 40;
inline constexpr std::size_t kVisionLayoutRegions = 12;
inline constexpr std::size_t kVisionEntities = 16;
inline constexpr std::size_t kVisionRelations = 12;
inline constexpr std::size_t kVisionDominantColors = 8;
inline constexpr std::size_t kVisionNotes = 8;
inline constexpr std::size_t kVisionUncertainty = 6;

struct VisionEvidence {
  std::string summary;  // not empty
  std::string ocr_full_text;
  std::vector<OcrLine> ocr_lines;
  std::vector<LayoutRegion> layout_regions;
  std::string scene;
  std::vector<EvidenceEntity> entities;
  std::vector<EvidenceRelation> relations;
  std::optional<std::string> intent;
  std::vector<std::string> dominant_colors;
  std::vector<std::string> notes;
  std::optional<std::string> style;
  std::vector<std::string> uncertainty;
  bool operator==(const VisionEvidence&) const = default;
};

// The JSON object in a model reply: the whole reply, a fenced block, or the
// span from the first "{" to the last "}". Arrays and scalars are never accepted.
std::optional<nlohmann::json> extract_json_object(std::string_view reply);

// The checked record, or the non-empty ordered list of failing paths
// ("(root)" when the reply holds no object).
std::expected<VisionEvidence, std::vector<std::string>> parse_vision_evidence(std::string_view reply);

// The first `n` characters of `text` (the text itself when not longer). Never adds a mark.
std::string truncate_chars(std::string_view text, std::size_t n);

}  // namespace hadrel::types
