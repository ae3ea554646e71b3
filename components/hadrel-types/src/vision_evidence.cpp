#include <hadrel_types/vision_evidence.hpp>

#include <hadrel_util/text.hpp>

#include <fmt/format.h>

namespace hadrel::types {
namespace vision_evidence_detail {

using Json = nlohmann::json;

std::optional<Json> parse_object(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// The member `key`, or nullptr.
const Json* member(const Json& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The first of the two names that is present decides, whatever its type.
const Json* member_or_alias(const Json& obj, std::string_view key, std::string_view alias) {
  if (const Json* v = member(obj, key)) return v;
  return member(obj, alias);
}

const std::string* string_member(const Json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// An optional text whose empty form counts as absent; other types are ignored.
std::optional<std::string> optional_text(const Json& obj, std::string_view key) {
  const std::string* s = string_member(member(obj, key));
  if (s == nullptr || s->empty()) return std::nullopt;
  return *s;
}

// Required text field: appends `key` to the failures when absent or not a string.
std::string required_text(const Json* value, std::string_view key, std::vector<std::string>& failures) {
  if (const std::string* s = string_member(value)) return *s;
  failures.emplace_back(key);
  return {};
}

std::vector<std::string> string_elements(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& element : *value) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// A reading order must be a JSON integer that fits a signed 64-bit number.
std::optional<std::int64_t> reading_order_of(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

template <class T>
void keep_first(std::vector<T>& list, std::size_t n) {
  if (list.size() > n) list.resize(n);
}

void check_ocr(const Json& ocr, VisionEvidence& ev, std::vector<std::string>& failures) {
  ev.ocr_full_text = required_text(member_or_alias(ocr, "fullText", "full_text"), "fullText", failures);
  const Json* lines = member(ocr, "lines");
  if (lines == nullptr) return;
  if (!lines->is_array()) {
    failures.emplace_back("ocr.lines");
    return;
  }
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const Json& line = (*lines)[i];
    if (!line.is_object()) {
      failures.push_back(fmt::format("ocr.lines[{}]", i));
      continue;
    }
    OcrLine out;
    out.text = required_text(member(line, "text"), "text", failures);
    out.language = optional_text(line, "language");
    ev.ocr_lines.push_back(std::move(out));
  }
}

void check_layout(const Json& layout, VisionEvidence& ev, std::vector<std::string>& failures) {
  const Json* regions = member(layout, "regions");
  if (regions == nullptr || !regions->is_array()) {
    failures.emplace_back("layout.regions");
    return;
  }
  for (std::size_t i = 0; i < regions->size(); ++i) {
    const Json& region = (*regions)[i];
    if (!region.is_object()) {
      failures.push_back(fmt::format("layout.regions[{}]", i));
      continue;
    }
    LayoutRegion out;
    out.type = required_text(member(region, "type"), "type", failures);
    if (auto order = reading_order_of(member_or_alias(region, "readingOrder", "reading_order"))) {
      out.reading_order = *order;
    } else {
      failures.emplace_back("readingOrder");
    }
    out.text = required_text(member(region, "text"), "text", failures);
    ev.layout_regions.push_back(std::move(out));
  }
}

void check_semantics(const Json& semantics, VisionEvidence& ev, std::vector<std::string>& failures) {
  ev.scene = required_text(member(semantics, "scene"), "scene", failures);
  ev.intent = optional_text(semantics, "intent");
  if (const Json* entities = member(semantics, "entities")) {
    if (!entities->is_array()) {
      failures.emplace_back("semantics.entities");
    } else {
      for (std::size_t i = 0; i < entities->size(); ++i) {
        const Json& entity = (*entities)[i];
        if (!entity.is_object()) {
          failures.push_back(fmt::format("semantics.entities[{}]", i));
          continue;
        }
        EvidenceEntity out;
        out.name = required_text(member(entity, "name"), "name", failures);
        out.type = required_text(member(entity, "type"), "type", failures);
        out.evidence = optional_text(entity, "evidence");
        ev.entities.push_back(std::move(out));
      }
    }
  }
  // Relations are lenient: any non-array value counts as absent.
  const Json* relations = member(semantics, "relations");
  if (relations == nullptr || !relations->is_array()) return;
  for (std::size_t i = 0; i < relations->size(); ++i) {
    const Json& relation = (*relations)[i];
    if (!relation.is_object()) {
      failures.push_back(fmt::format("semantics.relations[{}]", i));
      continue;
    }
    EvidenceRelation out;
    out.subject = required_text(member(relation, "subject"), "subject", failures);
    out.predicate = required_text(member(relation, "predicate"), "predicate", failures);
    out.object = required_text(member(relation, "object"), "object", failures);
    ev.relations.push_back(std::move(out));
  }
}

void apply_limits(VisionEvidence& ev) {
  ev.summary = truncate_chars(ev.summary, kVisionSummaryChars);
  ev.ocr_full_text = truncate_chars(ev.ocr_full_text, kVisionOcrTextChars);
  keep_first(ev.ocr_lines, kVisionOcrLines);
  keep_first(ev.layout_regions, kVisionLayoutRegions);
  keep_first(ev.entities, kVisionEntities);
  keep_first(ev.relations, kVisionRelations);
  keep_first(ev.dominant_colors, kVisionDominantColors);
  keep_first(ev.notes, kVisionNotes);
  keep_first(ev.uncertainty, kVisionUncertainty);
}

}  // namespace vision_evidence_detail

namespace ved = vision_evidence_detail;

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == n) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

std::optional<nlohmann::json> extract_json_object(std::string_view reply) {
  const std::string_view text = hadrel::util::trim_unicode(reply);
  if (auto whole = ved::parse_object(text)) return whole;

  constexpr std::string_view kFence = "```";
  if (const auto open = text.find(kFence); open != std::string_view::npos) {
    std::size_t body = open + kFence.size();
    const std::string_view after = text.substr(body);
    if (after.starts_with("json") || after.starts_with("JSON")) body += 4;
    if (const auto close = text.find(kFence, body); close != std::string_view::npos) {
      if (auto fenced = ved::parse_object(hadrel::util::trim_unicode(text.substr(body, close - body)))) return fenced;
    }
  }

  const auto first = text.find('{');
  const auto last = text.rfind('}');
  if (first != std::string_view::npos && last != std::string_view::npos && last > first) {
    return ved::parse_object(text.substr(first, last - first + 1));
  }
  return std::nullopt;
}

std::expected<VisionEvidence, std::vector<std::string>> parse_vision_evidence(std::string_view reply) {
  const auto root = extract_json_object(reply);
  if (!root) return std::unexpected(std::vector<std::string>{"(root)"});

  std::vector<std::string> failures;
  VisionEvidence ev;
  ev.summary = ved::required_text(ved::member(*root, "summary"), "summary", failures);

  // The three sections are looked up before any field inside them.
  auto section = [&](std::string_view key) -> const nlohmann::json* {
    const nlohmann::json* v = ved::member(*root, key);
    if (v != nullptr && v->is_object()) return v;
    failures.emplace_back(key);
    return nullptr;
  };
  const nlohmann::json* ocr = section("ocr");
  const nlohmann::json* layout = section("layout");
  const nlohmann::json* semantics = section("semantics");
  if (ocr != nullptr) ved::check_ocr(*ocr, ev, failures);
  if (layout != nullptr) ved::check_layout(*layout, ev, failures);
  if (semantics != nullptr) ved::check_semantics(*semantics, ev, failures);

  if (const nlohmann::json* visual = ved::member(*root, "visual"); visual != nullptr && visual->is_object()) {
    ev.dominant_colors = ved::string_elements(ved::member_or_alias(*visual, "dominantColors", "dominant_colors"));
    ev.style = ved::optional_text(*visual, "style");
    ev.notes = ved::string_elements(ved::member(*visual, "notes"));
  }
  if (const nlohmann::json* uncertainty = ved::member(*root, "uncertainty")) {
    if (uncertainty->is_array()) {
      ev.uncertainty = ved::string_elements(uncertainty);
    } else {
      failures.emplace_back("uncertainty");
    }
  }

  if (!failures.empty()) return std::unexpected(std::move(failures));
  if (ev.summary.empty()) return std::unexpected(std::vector<std::string>{"summary"});
  ved::apply_limits(ev);
  return ev;
}

}  // namespace hadrel::types
