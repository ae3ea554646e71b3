// Agent profiles: the vocabulary of provider kinds, profile modes and layer
// sources, the provider and bundle catalogues, the identifier and catalogue
// checks, and the validated profile catalog that runs resolve against.
// Catalogs are immutable once built and shared read-only; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::agent_core {

enum class ProviderKind : std::uint8_t {
  Prompt = 0,
  Context = 1,
  Tool = 2,
  Planning = 3,
  Compaction = 4,
  Recovery = 5,
  Outcome = 6,
  Model = 7,
  Validator = 8,
};
// "prompt", "context", "tool", "planning", "compaction", "recovery", "outcome", "model", "validator".
std::string_view provider_kind_word(ProviderKind kind) noexcept;

enum class ProfileMode : std::uint8_t { LegacyCompat = 0, ModularShadow = 1, Modular = 2 };
// "legacy-compat", "modular-shadow", "modular".
std::string_view profile_mode_word(ProfileMode mode) noexcept;

struct ProviderSpec {
  std::string version;
  std::vector<std::string> dependencies;
  std::vector<std::string> conflicts;
  bool sealed = false;
  bool run_hints_allowed = false;
  ProviderKind kind = ProviderKind::Prompt;
};

struct BundleSpec {
  std::vector<std::string> providers;
  std::vector<std::string> requires_bundles;  // "requires"
  std::vector<std::string> conflicts;
};

using ProviderCatalogue = std::map<std::string, ProviderSpec, std::less<>>;
using BundleCatalogue = std::map<std::string, BundleSpec, std::less<>>;

struct ProviderLayer {
  std::vector<std::string> enable;
  std::vector<std::string> disable;
};

struct ProfileDefinition {
  std::string profile_id;
  ProviderLayer base;
  std::vector<std::string> default_bundles;
  std::map<std::string, ProviderLayer, std::less<>> hosts;
  std::map<std::string, ProviderLayer, std::less<>> sources;
  std::uint32_t schema_version = 0;
  ProfileMode mode = ProfileMode::LegacyCompat;
};

// The validated definition with the catalogues it was checked against.
struct ProfileCatalog : ProfileDefinition {
  std::shared_ptr<const ProviderCatalogue> providers;
  std::shared_ptr<const BundleCatalogue> bundles;
};

// Where an applied layer came from; `id` names the selector or bundle.
struct LayerSource {
  enum class Kind : std::uint8_t { Base, Host, Source, Bundle, RunHints };
  Kind kind = Kind::Base;
  std::string id;

  static LayerSource base() { return {Kind::Base, {}}; }
  static LayerSource host(std::string selector) { return {Kind::Host, std::move(selector)}; }
  static LayerSource source(std::string selector) { return {Kind::Source, std::move(selector)}; }
  static LayerSource bundle(std::string bundle_id) { return {Kind::Bundle, std::move(bundle_id)}; }
  static LayerSource run_hints() { return {Kind::RunHints, {}}; }
  bool operator==(const LayerSource&) const = default;
};
// {"kind":"base"|"host"|"source"|"bundle"|"run_hints"[,"id":name]}.
nlohmann::ordered_json layer_source_json(const LayerSource& source);

struct AgentProfileError {
  enum class Kind : std::uint8_t {
    InvalidId,
    InvalidSchemaVersion,
    InvalidVersion,
    DuplicateProvider,
    DuplicateProviderReference,
    UnknownProvider,
    ProviderCycle,
    DuplicateBundle,
    DuplicateBundleReference,
    UnknownBundle,
    BundleCycle,
    UnknownHost,
    UnknownSource,
    ContradictoryOperation,
    DuplicateSelection,
    InactiveProviderDisabled,
    SealedProviderDisabled,
    RunHintDenied,
    MissingDependency,
    ProviderConflict,
    BundleConflict,
    Serialization,
  };
  Kind kind = Kind::InvalidId;
  std::string id;        // the id, selector or provider the error names
  std::string value;     // InvalidId
  std::string reason;    // InvalidId
  std::string location;  // the list or layer being checked
  std::string version;   // InvalidVersion
  std::string other;     // MissingDependency: dependency; conflicts: right; Serialization: message
  std::vector<std::string> cycle;
  std::optional<LayerSource> first;      // DuplicateSelection
  std::optional<LayerSource> duplicate;  // DuplicateSelection
  std::optional<LayerSource> stage;      // InactiveProviderDisabled

  bool operator==(const AgentProfileError&) const = default;
  // A one-line description naming the variant and its fields.
  std::string text() const;
};

template <class T>
using ProfileResult = std::expected<T, AgentProfileError>;

ProfileResult<void> validate_provider_id(std::string_view id, std::string_view location);
ProfileResult<void> validate_bundle_id(std::string_view id, std::string_view location);
// The reason of the bundle identifier check (also used for host and source
// selectors): "must not be empty", "must not have surrounding whitespace",
// "must not contain control characters"; none when valid.
std::optional<std::string_view> bundle_id_defect(std::string_view id);
ProfileResult<void> validate_provider_list(const std::vector<std::string>& ids, std::string_view location);
ProfileResult<void> validate_bundle_list(const std::vector<std::string>& ids, std::string_view location);
ProfileResult<const ProviderSpec*> lookup_provider_spec(const ProviderCatalogue& catalogue, std::string_view id,
                                                        std::string_view location);
ProfileResult<const BundleSpec*> lookup_bundle_spec(const BundleCatalogue& catalogue, std::string_view id,
                                                    std::string_view location);
ProfileResult<void> validate_provider_layer(const ProviderLayer& layer, std::string_view location,
                                            const ProviderCatalogue& catalogue);

ProfileResult<std::shared_ptr<const ProfileCatalog>> build_profile_catalog(
    ProfileDefinition definition, std::shared_ptr<const ProviderCatalogue> providers,
    std::shared_ptr<const BundleCatalogue> bundles);

// Depth-first walks over bundle `requires` and provider `dependencies`.
ProfileResult<void> check_bundle_cycles(const BundleCatalogue& catalogue);
ProfileResult<void> check_provider_cycles(const ProviderCatalogue& catalogue);

}  // namespace hadrel::agent_core
