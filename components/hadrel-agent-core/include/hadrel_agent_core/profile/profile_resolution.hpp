// Resolution of one run's agent profile: the bundles in effect, the active
// providers with the layer that brought each in, the layers applied, and a
// fingerprint of the whole result. Deterministic; pure; thread-safe.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <hadrel_agent_core/profile/profile_catalog.hpp>

namespace hadrel::agent_core {

struct ProfileRequest {
  std::vector<std::string> request_bundles;
  ProviderLayer run_hints;
  std::vector<std::string> run_hints_bundles;
  std::optional<std::string> host;
  std::optional<std::string> source;
};

struct ActiveProvider {
  LayerSource introduced_by;
  std::optional<std::string> dependency_of;
  std::string provider_id;
  std::string version;
  ProviderKind kind = ProviderKind::Prompt;
  bool operator==(const ActiveProvider&) const = default;
};

// The provider state while layers are applied.
struct ProviderState {
  std::map<std::string, ActiveProvider, std::less<>> active;
  std::vector<LayerSource> stages;
  std::vector<std::string> activation_order;
  // Providers whose dependencies are being activated; a dependency cycle
  // that slipped past the catalogue checks is refused instead of recursing.
  std::vector<std::string> activating;
};

struct ResolvedProfile {
  std::string profile_id;
  std::string fingerprint;
  std::uint32_t schema_version = 0;
  std::optional<std::string> host;
  std::optional<std::string> source;
  std::shared_ptr<const std::vector<std::string>> bundles;
  std::shared_ptr<const std::vector<ActiveProvider>> providers;
  std::shared_ptr<const std::vector<LayerSource>> stages;
  ProfileMode mode = ProfileMode::LegacyCompat;
};

ProfileResult<ResolvedProfile> resolve_agent_profile(const ProfileCatalog& catalog, const ProfileRequest& request);

// `restricted` only for the run-hints layer.
ProfileResult<void> apply_provider_layer(ProviderState& state, const ProviderLayer& layer, const LayerSource& source,
                                         bool restricted, const ProviderCatalogue& catalogue);
ProfileResult<void> activate_provider(ProviderState& state, const std::string& id, const LayerSource& source,
                                      const std::optional<std::string>& dependent, const ProviderCatalogue& catalogue);

// "sha256:" and 64 lower-case hex digits over the fingerprint JSON of the
// profile (its fingerprint field is not part of it).
ProfileResult<std::string> profile_fingerprint(const ResolvedProfile& profile);
// The compact fingerprint JSON text itself.
std::string profile_fingerprint_json(const ResolvedProfile& profile);

}  // namespace hadrel::agent_core
