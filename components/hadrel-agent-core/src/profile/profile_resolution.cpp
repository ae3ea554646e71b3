#include <hadrel_agent_core/profile/profile_resolution.hpp>

#include <algorithm>
#include <set>

#include <hadrel_util/digest.hpp>

namespace hadrel::agent_core {

namespace profile_resolution_detail {

using Kind = AgentProfileError::Kind;

AgentProfileError make(Kind kind, std::string id, std::string other = {}) {
  AgentProfileError e;
  e.kind = kind;
  e.id = std::move(id);
  e.other = std::move(other);
  return e;
}

// The cycle from the first occurrence of `id` on the path, closed by `id`.
std::vector<std::string> closed_cycle(const std::vector<std::string>& path, const std::string& id) {
  std::vector<std::string> cycle(std::ranges::find(path, id), path.end());
  cycle.push_back(id);
  return cycle;
}

struct Expansion {
  const BundleCatalogue& catalogue;
  std::set<std::string, std::less<>> expanded;
  std::vector<std::string> order;
  std::vector<std::string> path;  // bundles whose requirements are being expanded

  ProfileResult<void> expand(const std::string& id) {
    if (expanded.contains(id)) return {};
    if (std::ranges::find(path, id) != path.end()) {
      AgentProfileError e = make(Kind::BundleCycle, {});
      e.cycle = closed_cycle(path, id);
      return std::unexpected(std::move(e));
    }
    auto spec = lookup_bundle_spec(catalogue, id, "bundle expansion");
    if (!spec) return std::unexpected(spec.error());
    path.push_back(id);
    for (const auto& required : (*spec)->requires_bundles) {
      if (auto r = expand(required); !r) return r;
    }
    path.pop_back();
    expanded.insert(id);
    order.push_back(id);
    return {};
  }
};

}  // namespace profile_resolution_detail

ProfileResult<void> activate_provider(ProviderState& state, const std::string& id, const LayerSource& source,
                                      const std::optional<std::string>& dependent, const ProviderCatalogue& catalogue) {
  namespace d = profile_resolution_detail;
  auto spec = lookup_provider_spec(catalogue, id, "activation");
  if (!spec) return std::unexpected(spec.error());
  if (std::ranges::find(state.activating, id) != state.activating.end()) {
    AgentProfileError e = d::make(d::Kind::ProviderCycle, {});
    e.cycle = d::closed_cycle(state.activating, id);
    return std::unexpected(std::move(e));
  }
  state.activating.push_back(id);
  for (const auto& dependency : (*spec)->dependencies) {
    if (state.active.contains(dependency)) continue;
    if (auto r = activate_provider(state, dependency, source, id, catalogue); !r) return r;
  }
  state.activating.pop_back();
  if (!state.active.contains(id)) {
    state.activation_order.push_back(id);
    state.active.emplace(id, ActiveProvider{source, dependent, id, (*spec)->version, (*spec)->kind});
  }
  return {};
}

ProfileResult<void> apply_provider_layer(ProviderState& state, const ProviderLayer& layer, const LayerSource& source,
                                         bool restricted, const ProviderCatalogue& catalogue) {
  namespace d = profile_resolution_detail;
  state.stages.push_back(source);
  for (const auto& id : layer.disable) {
    auto spec = lookup_provider_spec(catalogue, id, "profile disable");
    if (!spec) return std::unexpected(spec.error());
    if ((*spec)->sealed) return std::unexpected(d::make(d::Kind::SealedProviderDisabled, id));
    if (restricted && !(*spec)->run_hints_allowed) return std::unexpected(d::make(d::Kind::RunHintDenied, id));
    if (state.active.erase(id) == 0) {
      auto e = d::make(d::Kind::InactiveProviderDisabled, id);
      e.stage = source;
      return std::unexpected(std::move(e));
    }
  }
  for (const auto& id : layer.enable) {
    auto spec = lookup_provider_spec(catalogue, id, "profile enable");
    if (!spec) return std::unexpected(spec.error());
    if (restricted && !(*spec)->run_hints_allowed) return std::unexpected(d::make(d::Kind::RunHintDenied, id));
    if (const auto found = state.active.find(id); found != state.active.end()) {
      auto e = d::make(d::Kind::DuplicateSelection, id);
      e.first = found->second.introduced_by;
      e.duplicate = source;
      return std::unexpected(std::move(e));
    }
    if (auto r = activate_provider(state, id, source, std::nullopt, catalogue); !r) return r;
  }
  return {};
}

ProfileResult<ResolvedProfile> resolve_agent_profile(const ProfileCatalog& catalog, const ProfileRequest& request) {
  namespace d = profile_resolution_detail;
  const ProviderCatalogue& providers = *catalog.providers;
  const BundleCatalogue& bundles = *catalog.bundles;
  if (request.host && !catalog.hosts.contains(*request.host)) {
    return std::unexpected(d::make(d::Kind::UnknownHost, *request.host));
  }
  if (request.source && !catalog.sources.contains(*request.source)) {
    return std::unexpected(d::make(d::Kind::UnknownSource, *request.source));
  }

  std::vector<std::string> selection = catalog.default_bundles;
  if (auto r = validate_bundle_list(request.request_bundles, "request bundles"); !r) return std::unexpected(r.error());
  selection.insert(selection.end(), request.request_bundles.begin(), request.request_bundles.end());
  if (auto r = validate_bundle_list(request.run_hints_bundles, "RunHints bundles"); !r) {
    return std::unexpected(r.error());
  }
  selection.insert(selection.end(), request.run_hints_bundles.begin(), request.run_hints_bundles.end());
  {
    std::set<std::string_view> seen;
    for (const auto& id : selection) {
      if (!seen.insert(id).second) {
        AgentProfileError e = d::make(d::Kind::DuplicateBundleReference, id);
        e.location = "resolved bundle selection";
        return std::unexpected(std::move(e));
      }
    }
  }

  d::Expansion expansion{bundles, {}, {}, {}};
  for (const auto& id : selection) {
    if (auto r = expansion.expand(id); !r) return std::unexpected(r.error());
  }
  for (const auto& id : expansion.order) {
    auto spec = lookup_bundle_spec(bundles, id, "bundle conflicts");
    if (!spec) return std::unexpected(spec.error());
    for (const auto& other : (*spec)->conflicts) {
      if (expansion.expanded.contains(other)) return std::unexpected(d::make(d::Kind::BundleConflict, id, other));
    }
  }

  if (auto r = validate_provider_layer(request.run_hints, "RunHints", providers); !r) return std::unexpected(r.error());

  ProviderState state;
  if (auto r = apply_provider_layer(state, catalog.base, LayerSource::base(), false, providers); !r) {
    return std::unexpected(r.error());
  }
  if (request.host) {
    const auto& layer = catalog.hosts.find(*request.host)->second;
    if (auto r = apply_provider_layer(state, layer, LayerSource::host(*request.host), false, providers); !r) {
      return std::unexpected(r.error());
    }
  }
  if (request.source) {
    const auto& layer = catalog.sources.find(*request.source)->second;
    if (auto r = apply_provider_layer(state, layer, LayerSource::source(*request.source), false, providers); !r) {
      return std::unexpected(r.error());
    }
  }
  for (const auto& id : expansion.order) {
    auto spec = lookup_bundle_spec(bundles, id, "expanded bundle");
    if (!spec) return std::unexpected(spec.error());
    const ProviderLayer layer{(*spec)->providers, {}};
    if (auto r = apply_provider_layer(state, layer, LayerSource::bundle(id), false, providers); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = apply_provider_layer(state, request.run_hints, LayerSource::run_hints(), true, providers); !r) {
    return std::unexpected(r.error());
  }

  for (const auto& [id, active] : state.active) {
    auto spec = lookup_provider_spec(providers, id, "final validation");
    if (!spec) return std::unexpected(spec.error());
    for (const auto& dependency : (*spec)->dependencies) {
      if (!state.active.contains(dependency)) {
        return std::unexpected(d::make(d::Kind::MissingDependency, id, dependency));
      }
    }
    for (const auto& other : (*spec)->conflicts) {
      if (state.active.contains(other)) return std::unexpected(d::make(d::Kind::ProviderConflict, id, other));
    }
  }

  auto active_list = std::make_shared<std::vector<ActiveProvider>>();
  for (const auto& id : state.activation_order) {
    if (const auto found = state.active.find(id); found != state.active.end()) active_list->push_back(found->second);
  }
  ResolvedProfile profile;
  profile.profile_id = catalog.profile_id;
  profile.schema_version = catalog.schema_version;
  profile.host = request.host;
  profile.source = request.source;
  profile.bundles = std::make_shared<const std::vector<std::string>>(std::move(expansion.order));
  profile.providers = std::move(active_list);
  profile.stages = std::make_shared<const std::vector<LayerSource>>(std::move(state.stages));
  profile.mode = catalog.mode;
  auto fingerprint = profile_fingerprint(profile);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  profile.fingerprint = std::move(*fingerprint);
  return profile;
}

std::string profile_fingerprint_json(const ResolvedProfile& profile) {
  using Ordered = nlohmann::ordered_json;
  Ordered out = Ordered::object();
  out["profileId"] = profile.profile_id;
  out["schemaVersion"] = profile.schema_version;
  out["mode"] = profile_mode_word(profile.mode);
  out["host"] = profile.host ? Ordered(*profile.host) : Ordered(nullptr);
  out["source"] = profile.source ? Ordered(*profile.source) : Ordered(nullptr);
  out["bundles"] = profile.bundles ? Ordered(*profile.bundles) : Ordered::array();
  Ordered providers = Ordered::array();
  if (profile.providers) {
    for (const auto& active : *profile.providers) {
      Ordered provenance = Ordered::object();
      provenance["introducedBy"] = layer_source_json(active.introduced_by);
      if (active.dependency_of) provenance["dependencyOf"] = *active.dependency_of;
      providers.push_back(Ordered{{"providerId", active.provider_id},
                                  {"version", active.version},
                                  {"kind", provider_kind_word(active.kind)},
                                  {"provenance", std::move(provenance)}});
    }
  }
  out["providers"] = std::move(providers);
  Ordered stages = Ordered::array();
  if (profile.stages) {
    for (const auto& stage : *profile.stages) stages.push_back(layer_source_json(stage));
  }
  out["stages"] = std::move(stages);
  return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

ProfileResult<std::string> profile_fingerprint(const ResolvedProfile& profile) {
  return "sha256:" + util::sha256_hex(profile_fingerprint_json(profile));
}

}  // namespace hadrel::agent_core
