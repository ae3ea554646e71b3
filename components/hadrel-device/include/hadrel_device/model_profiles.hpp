// Model profiles: the per-model tier and traits that drive the automatic model
// choice. Read from the synced profile file of the profile directory (a local
// override file wins), else the built-in set; built from the gateway catalogue
// by the profile sync. Ranking of candidates for Auto. Pure functions apart
// from the file reads; safe for concurrent use.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::device {

inline constexpr std::string_view kSyncedProfilesFile = "model-profiles.synced.json";
inline constexpr std::string_view kOverrideProfilesFile = "model-profiles.override.json";
inline constexpr std::string_view kCatalogFingerprintFile = "model-catalog.fingerprint";
inline constexpr std::string_view kEmptyProfilesDocument = R"({"schemaVersion":1,"autoDefault":"","profiles":[]})";

struct ModelProfile {
  std::string id;
  std::string tier;  // "premium", "standard" or "fast"
  bool multimodal = false;
  bool reasoning = false;
  std::vector<std::string> strengths;
  double priority = 0;
  std::string desc;
  bool operator==(const ModelProfile&) const = default;
};

struct ModelProfiles {
  std::uint64_t schema_version = 1;
  std::string auto_default;
  std::vector<ModelProfile> profiles;
  bool operator==(const ModelProfiles&) const = default;
};

// The model of a gateway catalogue entry as the profiles see it.
struct CatalogueModel {
  std::string id;
  std::string name;
  std::string provider_id;
  std::string description;
  std::string kind;
  std::string vendor;
  std::string group;
  std::vector<std::string> capabilities;
  std::string icon;
  std::uint64_t context_window = 0;
  std::uint64_t max_tokens = 0;
  bool reasoning = false;
  std::vector<std::string> input_modalities;
};

// The built-in default document: schema version 1, empty Auto default, no profiles.
const ModelProfiles& builtin_model_profiles();

// Fails on invalid JSON or a document of the wrong shape.
std::expected<ModelProfiles, std::string> parse_model_profiles(std::string_view text);
// Members in order: schemaVersion, autoDefault, profiles (id, tier, multimodal,
// reasoning, strengths, priority, desc).
nlohmann::ordered_json model_profiles_to_json(const ModelProfiles& profiles);

// The override file, else the synced file, of `dir`, else the built-in set.
ModelProfiles load_model_profiles(const std::filesystem::path& dir);

// One profile per catalogue model; schema version and Auto default of the built-in document.
ModelProfiles profiles_from_catalogue(const std::vector<CatalogueModel>& models);

// Empty, or "__auto__", "auto" or "brantle-auto" ignoring ASCII case.
bool is_auto_model_id(std::string_view id);

enum class LexiconSwitch { on, off, not_understood };
LexiconSwitch parse_lexicon_switch(std::string_view value);

// The document's Auto default, else its highest-priority profile, else "".
std::string document_auto_default(const ModelProfiles& doc);
// A "fast" profile that is not a reasoning model, among the candidates' profiles (candidate order).
std::optional<std::string> fast_fallback_model(const ModelProfiles& doc, const std::vector<std::string>& candidates);
// Among the candidates' vision-capable profiles: the Auto default when it is one, else the highest priority.
std::optional<std::string> preferred_auto_model(const ModelProfiles& doc, const std::vector<std::string>& candidates);

struct AutoContext {
  bool has_image = false;
  bool plan_mode = false;
  bool complex = false;
};
struct AutoRanking {
  std::string primary;
  std::string secondary;
  bool named_secondary = false;
};
// Complex requests lean on the strongest reasoning profile with a fast
// executor as secondary; others take the best non-premium profile. With an
// image only vision-capable profiles count (when there are any). Candidates
// without profiles: the first candidate; no candidates: the empty (Auto) id.
AutoRanking rank_auto_models(const AutoContext& context, const ModelProfiles& doc,
                             const std::vector<std::string>& candidates);

}  // namespace hadrel::device
