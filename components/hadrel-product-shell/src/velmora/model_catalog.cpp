#include <hadrel_product_shell/velmora/model_catalog.hpp>
#include <hadrel_llm/json_lookup.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <hadrel_types/settings_defaults.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::product_shell::velmora {

using nlohmann::json;

namespace model_catalog_detail {

// Prefix of the maker's internal executor models.
constexpr std::string_view kExecutorModelPrefix = "tolvane-executor-";

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const json* object_member(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v && v->is_object() ? v : nullptr;
}

std::vector<const json*> catalog_sources(const json& entry) {
  std::vector<const json*> out;
  if (!entry.is_object()) return out;
  out.push_back(&entry);
  for (std::string_view key : {"velmora", "additional_attributes", "pricing"}) {
    if (const json* v = object_member(entry, key)) out.push_back(v);
  }
  return out;
}

std::optional<double> number_of(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = util::trim_unicode(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  double out = 0;
  const char* begin = text.data();
  if (*begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), out);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

std::optional<double> number_in(const json* source, std::string_view key) {
  if (!source) return std::nullopt;
  const json* v = member(*source, key);
  return v ? number_of(*v) : std::nullopt;
}

std::vector<std::string> trimmed_texts(const json* array) {
  std::vector<std::string> out;
  if (!array || !array->is_array()) return out;
  for (const auto& item : *array) {
    if (!item.is_string()) continue;
    const std::string_view t = util::trim_unicode(item.get_ref<const std::string&>());
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

const json* at_pointer(const json& value, const char* pointer) { return llm::json_at_pointer(value, pointer); }

bool contains_text(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The tokens of a lower-cased modality entry.
bool names_media(std::string_view entry) {
  static constexpr std::array<std::string_view, 4> kMedia = {"vision", "image", "audio", "video"};
  const std::string lower = util::ascii_lower(entry);
  auto is_media = [](std::string_view word) {
    for (auto m : kMedia)
      if (word == m) return true;
    return false;
  };
  if (is_media(lower)) return true;
  std::string_view rest = lower;
  while (!rest.empty()) {
    const std::size_t cut = rest.find_first_of(" +,-/>|");
    if (is_media(rest.substr(0, cut))) return true;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return false;
}

constexpr std::array<std::string_view, 6> kNegativePhrases = {"不支持多模态", "非多模态", "无视觉",
                                                              "不支持视觉", "不支持图片", "不支持看图"};
constexpr std::array<std::string_view, 10> kPositivePhrases = {"多模态",   "全模态",     "视觉理解",   "视觉问答",
                                                               "截图分析", "看图",       "图片和视频", "文本、图片",
                                                               "multimodal", "vision"};
constexpr std::array<std::string_view, 7> kVisionNameHints = {"vision",   "gpt-4o",   "gpt-4.1", "gpt-5",
                                                              "claude-3", "claude-4", "gemini"};

bool has_negative_phrase(std::string_view text) {
  for (auto p : kNegativePhrases)
    if (contains_text(text, p)) return true;
  return false;
}

bool claims_vision(std::string_view text) {
  if (util::trim_unicode(text).empty() || has_negative_phrase(text)) return false;
  const std::string lower = util::ascii_lower(text);
  for (auto p : kPositivePhrases)
    if (contains_text(text, p) || contains_text(lower, p)) return true;
  return false;
}

bool name_suggests_vision(std::string_view text) {
  const std::string lower = util::ascii_lower(text);
  for (auto h : kVisionNameHints)
    if (contains_text(lower, h)) return true;
  return false;
}

std::optional<std::string_view> canonical_provider_family(std::string_view alias) {
  struct Alias {
    std::string_view alias;
    std::string_view family;
  };
  static constexpr std::array<Alias, 13> kAliases = {{{"openai", "openai"},
                                                      {"open-ai", "openai"},
                                                      {"azure-openai", "openai"},
                                                      {"anthropic", "anthropic"},
                                                      {"google", "google"},
                                                      {"google-ai", "google"},
                                                      {"vertex-ai", "google"},
                                                      {"google-vertex", "google"},
                                                      {"xai", "xai"},
                                                      {"x-ai", "xai"},
                                                      {"meta", "meta"},
                                                      {"meta-llama", "meta"},
                                                      {"", ""}}};
  if (alias.empty()) return std::nullopt;
  for (const auto& a : kAliases)
    if (a.alias == alias) return a.family;
  return std::nullopt;
}

bool longer_with_prefix(std::string_view base, std::string_view prefix) {
  return base.starts_with(prefix) && base.size() > prefix.size();
}

std::optional<std::string_view> family_of_base(std::string_view base, bool include_media) {
  for (std::string_view o : {"o1", "o3", "o4"}) {
    if (base == o || (base.starts_with(o) && base.size() > 2 && (base[2] == '-' || base[2] == '.'))) return "openai";
  }
  if (longer_with_prefix(base, "gpt-")) return "openai";
  if (include_media && (longer_with_prefix(base, "sora-") || base == "tts-1" || base == "tts-1-hd" || base == "whisper-1"))
    return "openai";
  if (longer_with_prefix(base, "claude-")) return "anthropic";
  if (longer_with_prefix(base, "gemini-")) return "google";
  if (include_media && (longer_with_prefix(base, "imagen-") || longer_with_prefix(base, "veo-"))) return "google";
  if (longer_with_prefix(base, "grok-")) return "xai";
  if (longer_with_prefix(base, "llama-")) return "meta";
  if (base.size() > 5 && base.starts_with("llama") && base[5] >= '0' && base[5] <= '9' &&
      base.substr(5).find_first_of(".-") != std::string_view::npos)
    return "meta";
  return std::nullopt;
}

bool is_uuid_shaped(std::string_view text) { return util::is_uuid_text(text); }

}  // namespace model_catalog_detail

namespace mcd = model_catalog_detail;

std::optional<double> catalog_number(const json& entry, std::initializer_list<std::string_view> keys) {
  for (const json* source : mcd::catalog_sources(entry)) {
    for (auto key : keys) {
      if (auto n = mcd::number_in(source, key)) return n;
    }
  }
  return std::nullopt;
}

std::string catalog_description(const json& entry) {
  for (const json* source : mcd::catalog_sources(entry)) {
    for (std::string_view key : {"description", "desc", "summary"}) {
      const json* v = mcd::member(*source, key);
      if (!v || !v->is_string()) continue;
      const std::string_view t = util::trim_unicode(v->get_ref<const std::string&>());
      if (!t.empty()) return std::string(t);
    }
  }
  return {};
}

bool catalog_supports_reasoning(const json& entry) {
  for (std::string_view key : {"reasoning", "reasoningSupported", "thinking_support"}) {
    const json* v = mcd::member(entry, key);
    if (v && v->is_boolean()) return v->get<bool>();
  }
  return false;
}

std::optional<std::uint64_t> catalog_context_window(const json& entry) {
  static constexpr std::array<std::string_view, 6> kKeys = {"context_length",        "contextWindow",
                                                            "context_window",        "context_window_tokens",
                                                            "max_input_tokens",      "maxInputTokens"};
  std::vector<const json*> sources = mcd::catalog_sources(entry);
  if (entry.is_object()) {
    const json* limits = mcd::at_pointer(entry, "/velmora/limits");
    sources.push_back(limits && limits->is_object() ? limits : nullptr);
    for (std::string_view key : {"limits", "architecture", "top_provider"}) sources.push_back(mcd::object_member(entry, key));
  }
  std::optional<double> best;
  for (const json* source : sources) {
    for (auto key : kKeys) {
      auto n = mcd::number_in(source, key);
      if (!n || !std::isfinite(*n) || *n < 1 || std::floor(*n) != *n) continue;
      if (!best || *n < *best) best = *n;
    }
  }
  if (!best) return std::nullopt;
  if (*best >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(*best);
}

std::vector<std::string> string_list_field(const json& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    auto texts = mcd::trimmed_texts(mcd::member(object, key));
    if (!texts.empty()) return texts;
  }
  return {};
}

std::vector<std::string> catalog_input_modalities(const json& entry) {
  auto listed = string_list_field(entry, {"input", "inputModalities", "input_modalities", "supported_modalities", "modalities"});
  if (!listed.empty()) return listed;
  if (entry.is_object()) {
    auto arch = mcd::trimmed_texts(mcd::at_pointer(entry, "/architecture/input_modalities"));
    if (!arch.empty()) return arch;
    if (const json* m = mcd::at_pointer(entry, "/architecture/modality"); m && m->is_string()) {
      const std::string_view t = util::trim_unicode(m->get_ref<const std::string&>());
      if (!t.empty()) return {std::string(t)};
    }
  }
  return {"text"};
}

std::uint64_t gateway_context_length(const json& entry) {
  constexpr std::uint64_t kDefault = 131072;
  if (!entry.is_object()) return kDefault;
  const json* v = mcd::member(entry, "context_length");
  if (!v) v = mcd::at_pointer(entry, "/velmora/limits/context_window_tokens");
  if (!v) return kDefault;
  std::optional<std::uint64_t> n;
  if (v->is_number_unsigned()) {
    n = v->get<std::uint64_t>();
  } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(v->get<std::int64_t>());
  } else if (v->is_string()) {
    n = util::parse_plus_decimal_u64(v->get_ref<const std::string&>());
  }
  return n && *n > 0 ? *n : kDefault;
}

bool has_media_modality(const std::vector<std::string>& modalities) {
  for (const auto& m : modalities) {
    const std::string lower = util::ascii_lower(m);
    if (lower == "image" || lower == "vision" || lower == "audio" || lower == "video") return true;
  }
  return false;
}

bool is_reserved_model_id(std::string_view id) {
  const std::string lower = util::ascii_lower(util::trim_unicode(id));
  return lower == types::kDefaultKorrinModel || lower.starts_with(mcd::kExecutorModelPrefix);
}

bool is_supported_model_family(std::string_view id, const std::optional<std::string>& vendor, bool include_media) {
  const std::string lower = util::ascii_lower(util::trim_unicode(id));
  if (lower.empty()) return false;
  for (char c : lower) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':' ||
                    c == '/';
    if (!ok) return false;
  }
  const std::size_t slash = lower.rfind('/');
  const std::string_view base = slash == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(slash + 1);
  const std::string_view prefix = slash == std::string::npos ? std::string_view{} : std::string_view(lower).substr(0, slash);
  const auto family = mcd::family_of_base(base, include_media);
  if (!family) return false;
  std::string_view rest = prefix;
  while (!rest.empty()) {
    const std::size_t cut = rest.find('/');
    if (auto f = mcd::canonical_provider_family(rest.substr(0, cut)); f && *f != *family) return false;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (!vendor) return true;
  const std::string owner = util::ascii_lower(util::trim_unicode(*vendor));
  if (owner.empty() || owner == "system" || owner == "tolvane" || owner == "rudivar" || owner == "velmora") return true;
  if (auto f = mcd::canonical_provider_family(owner); f && *f == *family) return true;
  return mcd::is_uuid_shaped(owner);
}

bool is_image_capable_model(std::string_view id, std::string_view display_name, std::string_view description,
                            const std::vector<std::string>& modalities) {
  for (const auto& m : modalities)
    if (mcd::names_media(m)) return true;
  if (mcd::has_negative_phrase(description) || mcd::has_negative_phrase(display_name)) return false;
  if (mcd::claims_vision(description) || mcd::claims_vision(display_name)) return true;
  // No built-in model profile table in this build: the name hints decide.
  return mcd::name_suggests_vision(display_name) || mcd::name_suggests_vision(id);
}

}  // namespace hadrel::product_shell::velmora
