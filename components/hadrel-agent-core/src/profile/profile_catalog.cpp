#include <hadrel_agent_core/profile/profile_catalog.hpp>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include <hadrel_agent_core/profile/identifier_check.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

namespace profile_catalog_detail {

using Error = AgentProfileError;
using Kind = AgentProfileError::Kind;

Error make(Kind kind, std::string_view id = {}, std::string_view location = {}) {
  Error e;
  e.kind = kind;
  e.id = std::string(id);
  e.location = std::string(location);
  return e;
}

Error invalid_id(std::string_view value, std::string reason, std::string_view location) {
  Error e = make(Kind::InvalidId, {}, location);
  e.value = std::string(value);
  e.reason = std::move(reason);
  return e;
}

std::string source_text(const std::optional<LayerSource>& source) {
  return source ? layer_source_json(*source).dump() : std::string("none");
}

// One depth-first walk over the edges `next` gives for each node; a node
// missing from the catalogue is reported with `unknown`.
template <class Catalogue, class Next>
ProfileResult<void> walk_cycles(const Catalogue& catalogue, Next next, Kind cycle_kind, Kind unknown_kind,
                                std::string_view location) {
  std::set<std::string, std::less<>> done;
  std::set<std::string, std::less<>> visiting;
  std::vector<std::string> path;
  std::function<ProfileResult<void>(const std::string&)> visit = [&](const std::string& id) -> ProfileResult<void> {
    if (done.contains(id)) return {};
    if (visiting.contains(id)) {
      Error e = make(cycle_kind);
      const auto first = std::ranges::find(path, id);
      e.cycle.assign(first, path.end());
      e.cycle.push_back(id);
      return std::unexpected(std::move(e));
    }
    const auto found = catalogue.find(id);
    if (found == catalogue.end()) return std::unexpected(make(unknown_kind, id, location));
    visiting.insert(id);
    path.push_back(id);
    for (const auto& child : next(found->second)) {
      if (auto r = visit(child); !r) return r;
    }
    path.pop_back();
    visiting.erase(id);
    done.insert(id);
    return {};
  };
  for (const auto& [id, spec] : catalogue) {
    if (auto r = visit(id); !r) return r;
  }
  return {};
}

}  // namespace profile_catalog_detail

std::string_view provider_kind_word(ProviderKind kind) noexcept {
  switch (kind) {
    case ProviderKind::Prompt: return "prompt";
    case ProviderKind::Context: return "context";
    case ProviderKind::Tool: return "tool";
    case ProviderKind::Planning: return "planning";
    case ProviderKind::Compaction: return "compaction";
    case ProviderKind::Recovery: return "recovery";
    case ProviderKind::Outcome: return "outcome";
    case ProviderKind::Model: return "model";
    case ProviderKind::Validator: break;
  }
  return "validator";
}

std::string_view profile_mode_word(ProfileMode mode) noexcept {
  switch (mode) {
    case ProfileMode::LegacyCompat: return "legacy-compat";
    case ProfileMode::ModularShadow: return "modular-shadow";
    case ProfileMode::Modular: break;
  }
  return "modular";
}

nlohmann::ordered_json layer_source_json(const LayerSource& source) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  switch (source.kind) {
    case LayerSource::Kind::Base: out["kind"] = "base"; return out;
    case LayerSource::Kind::RunHints: out["kind"] = "run_hints"; return out;
    case LayerSource::Kind::Host: out["kind"] = "host"; break;
    case LayerSource::Kind::Source: out["kind"] = "source"; break;
    case LayerSource::Kind::Bundle: out["kind"] = "bundle"; break;
  }
  out["id"] = source.id;
  return out;
}

std::string AgentProfileError::text() const {
  namespace d = profile_catalog_detail;
  switch (kind) {
    case Kind::InvalidId: return fmt::format("invalid id {:?} at {}: {}", value, location, reason);
    case Kind::InvalidSchemaVersion: return "invalid profile schema version 0";
    case Kind::InvalidVersion: return fmt::format("provider {} has an invalid version {:?}", id, version);
    case Kind::DuplicateProvider: return fmt::format("duplicate provider {}", id);
    case Kind::DuplicateProviderReference: return fmt::format("provider {} is listed twice at {}", id, location);
    case Kind::UnknownProvider: return fmt::format("unknown provider {} at {}", id, location);
    case Kind::ProviderCycle: return fmt::format("provider dependency cycle: {}", fmt::join(cycle, " -> "));
    case Kind::DuplicateBundle: return fmt::format("duplicate bundle {}", id);
    case Kind::DuplicateBundleReference: return fmt::format("bundle {} is listed twice at {}", id, location);
    case Kind::UnknownBundle: return fmt::format("unknown bundle {} at {}", id, location);
    case Kind::BundleCycle: return fmt::format("bundle requirement cycle: {}", fmt::join(cycle, " -> "));
    case Kind::UnknownHost: return fmt::format("unknown host selector {}", id);
    case Kind::UnknownSource: return fmt::format("unknown source selector {}", id);
    case Kind::ContradictoryOperation: return fmt::format("provider {} is both enabled and disabled at {}", id, location);
    case Kind::DuplicateSelection:
      return fmt::format("provider {} selected again by {} after {}", id, d::source_text(duplicate), d::source_text(first));
    case Kind::InactiveProviderDisabled:
      return fmt::format("provider {} disabled by {} is not active", id, d::source_text(stage));
    case Kind::SealedProviderDisabled: return fmt::format("sealed provider {} cannot be disabled", id);
    case Kind::RunHintDenied: return fmt::format("run hints may not change provider {}", id);
    case Kind::MissingDependency: return fmt::format("provider {} needs inactive provider {}", id, other);
    case Kind::ProviderConflict: return fmt::format("provider {} conflicts with provider {}", id, other);
    case Kind::BundleConflict: return fmt::format("bundle {} conflicts with bundle {}", id, other);
    case Kind::Serialization: break;
  }
  return fmt::format("profile serialization failed: {}", other);
}

std::optional<std::string_view> bundle_id_defect(std::string_view id) {
  if (id.empty()) return "must not be empty";
  if (util::trim_unicode(id).size() != id.size()) return "must not have surrounding whitespace";
  std::size_t pos = 0;
  while (pos < id.size()) {
    if (is_identifier_control_char(util::next_code_point(id, pos))) return "must not contain control characters";
  }
  return std::nullopt;
}

ProfileResult<void> validate_provider_id(std::string_view id, std::string_view location) {
  if (auto defect = validate_identifier(id)) {
    return std::unexpected(profile_catalog_detail::invalid_id(id, fmt_identifier_error("provider id", *defect), location));
  }
  return {};
}

ProfileResult<void> validate_bundle_id(std::string_view id, std::string_view location) {
  if (auto defect = bundle_id_defect(id)) {
    return std::unexpected(profile_catalog_detail::invalid_id(id, std::string(*defect), location));
  }
  return {};
}

namespace profile_catalog_detail {

template <class Check>
ProfileResult<void> validate_list(const std::vector<std::string>& ids, std::string_view location, Check check,
                                  Kind duplicate_kind) {
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    if (auto r = check(id, location); !r) return r;
    if (!seen.insert(id).second) return std::unexpected(make(duplicate_kind, id, location));
  }
  return {};
}

}  // namespace profile_catalog_detail

ProfileResult<void> validate_provider_list(const std::vector<std::string>& ids, std::string_view location) {
  return profile_catalog_detail::validate_list(ids, location, validate_provider_id,
                                               AgentProfileError::Kind::DuplicateProviderReference);
}

ProfileResult<void> validate_bundle_list(const std::vector<std::string>& ids, std::string_view location) {
  return profile_catalog_detail::validate_list(ids, location, validate_bundle_id,
                                               AgentProfileError::Kind::DuplicateBundleReference);
}

ProfileResult<const ProviderSpec*> lookup_provider_spec(const ProviderCatalogue& catalogue, std::string_view id,
                                                        std::string_view location) {
  const auto found = catalogue.find(id);
  if (found == catalogue.end()) {
    return std::unexpected(profile_catalog_detail::make(AgentProfileError::Kind::UnknownProvider, id, location));
  }
  return &found->second;
}

ProfileResult<const BundleSpec*> lookup_bundle_spec(const BundleCatalogue& catalogue, std::string_view id,
                                                    std::string_view location) {
  const auto found = catalogue.find(id);
  if (found == catalogue.end()) {
    return std::unexpected(profile_catalog_detail::make(AgentProfileError::Kind::UnknownBundle, id, location));
  }
  return &found->second;
}

ProfileResult<void> validate_provider_layer(const ProviderLayer& layer, std::string_view location,
                                            const ProviderCatalogue& catalogue) {
  if (auto r = validate_provider_list(layer.enable, location); !r) return r;
  if (auto r = validate_provider_list(layer.disable, location); !r) return r;
  for (const auto* list : {&layer.enable, &layer.disable}) {
    for (const auto& id : *list) {
      if (auto r = lookup_provider_spec(catalogue, id, location); !r) return std::unexpected(std::move(r.error()));
    }
  }
  for (const auto& id : layer.enable) {
    if (std::ranges::find(layer.disable, id) != layer.disable.end()) {
      return std::unexpected(
          profile_catalog_detail::make(AgentProfileError::Kind::ContradictoryOperation, id, location));
    }
  }
  return {};
}

ProfileResult<std::shared_ptr<const ProfileCatalog>> build_profile_catalog(
    ProfileDefinition definition, std::shared_ptr<const ProviderCatalogue> providers,
    std::shared_ptr<const BundleCatalogue> bundles) {
  namespace d = profile_catalog_detail;
  if (auto defect = validate_identifier(definition.profile_id)) {
    return std::unexpected(
        d::invalid_id(definition.profile_id, fmt_identifier_error("profile id", *defect), "profile id"));
  }
  if (definition.schema_version == 0) return std::unexpected(d::make(AgentProfileError::Kind::InvalidSchemaVersion));
  if (auto r = validate_provider_layer(definition.base, "base", *providers); !r) return std::unexpected(r.error());
  const std::pair<const std::map<std::string, ProviderLayer, std::less<>>*, std::string_view> selector_maps[] = {
      {&definition.hosts, "host"}, {&definition.sources, "source"}};
  for (const auto& [selectors, word] : selector_maps) {
    for (const auto& [selector, layer] : *selectors) {
      if (auto r = validate_bundle_id(selector, fmt::format("{} selector", word)); !r) return std::unexpected(r.error());
      if (auto r = validate_provider_layer(layer, fmt::format("{} {}", word, selector), *providers); !r) {
        return std::unexpected(r.error());
      }
    }
  }
  if (auto r = validate_bundle_list(definition.default_bundles, "default bundles"); !r) {
    return std::unexpected(r.error());
  }
  for (const auto& id : definition.default_bundles) {
    if (auto r = lookup_bundle_spec(*bundles, id, "default bundles"); !r) return std::unexpected(r.error());
  }
  auto catalog = std::make_shared<ProfileCatalog>(
      ProfileCatalog{std::move(definition), std::move(providers), std::move(bundles)});
  return std::shared_ptr<const ProfileCatalog>(std::move(catalog));
}

ProfileResult<void> check_bundle_cycles(const BundleCatalogue& catalogue) {
  return profile_catalog_detail::walk_cycles(
      catalogue, [](const BundleSpec& spec) -> const std::vector<std::string>& { return spec.requires_bundles; },
      AgentProfileError::Kind::BundleCycle, AgentProfileError::Kind::UnknownBundle, "bundle requires");
}

ProfileResult<void> check_provider_cycles(const ProviderCatalogue& catalogue) {
  return profile_catalog_detail::walk_cycles(
      catalogue, [](const ProviderSpec& spec) -> const std::vector<std::string>& { return spec.dependencies; },
      AgentProfileError::Kind::ProviderCycle, AgentProfileError::Kind::UnknownProvider, "provider dependencies");
}

}  // namespace hadrel::agent_core
