#include <hadrel_lib/settings/settings_snapshot.hpp>

#include <hadrel_repos/computer_use_settings.hpp>
#include <hadrel_repos/model_assignments.hpp>
#include <hadrel_repos/preferences_document.hpp>
#include <hadrel_repos/profile_workbench.hpp>
#include <hadrel_repos/provider_secrets.hpp>
#include <hadrel_repos/system_settings_json.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::settings {

namespace settings_snapshot_detail {

// Member order of a typed record does not survive into the snapshot: every
// object of it lists its keys in ascending byte order.
WriteResult<nlohmann::json> sorted(const nlohmann::ordered_json& value) {
  try {
    return nlohmann::json::parse(value.dump());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace settings_snapshot_detail

std::string mask_provider_api_key(std::string_view key) {
  const std::string_view trimmed = util::trim_unicode(key);
  if (trimmed.empty() || trimmed == repos::kSubscriptionOauthMarker) return std::string(key);
  return std::string(repos::kKeyringPlaceholder);
}

std::string api_style_json(types::ApiStyle style) { return std::string(types::api_style_text(style)); }

nlohmann::json model_cap_json(const repos::ProviderModelCap& cap) {
  return nlohmann::json::parse(repos::provider_model_cap_json(cap).dump());
}

nlohmann::json model_caps_json(const std::vector<repos::ProviderModelCap>& caps) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& cap : caps) out.push_back(model_cap_json(cap));
  return out;
}

WriteResult<nlohmann::json> write_provider_json(const repos::Provider& provider) {
  if (!util::is_valid_utf8(provider.id) || !util::is_valid_utf8(provider.name) ||
      !util::is_valid_utf8(provider.base_url) || !util::is_valid_utf8(provider.model)) {
    return std::unexpected(std::string("provider text is not valid UTF-8"));
  }
  nlohmann::json out = {{"id", provider.id},
                        {"name", provider.name},
                        {"baseUrl", provider.base_url},
                        {"apiKey", mask_provider_api_key(provider.api_key)},
                        {"model", provider.model},
                        {"isDefault", provider.is_default},
                        {"models", provider.models},
                        {"apiStyle", api_style_json(provider.api_style)}};
  if (provider.preset_id) out["presetId"] = *provider.preset_id;
  if (!provider.model_caps.empty()) out["modelCaps"] = model_caps_json(provider.model_caps);
  return out;
}

WriteResult<nlohmann::json> write_providers_json(const std::vector<repos::Provider>& providers) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& provider : providers) {
    auto one = write_provider_json(provider);
    if (!one) return one;
    out.push_back(std::move(*one));
  }
  return out;
}

WriteResult<nlohmann::json> write_run_hooks_json(const repos::RunHooksSettings& hooks) {
  return settings_snapshot_detail::sorted(repos::run_hooks_settings_to_json(hooks));
}

WriteResult<nlohmann::json> settings_snapshot_to_json(const repos::SettingsDocument& doc) {
  using settings_snapshot_detail::sorted;
  auto providers = write_providers_json(doc.providers);
  if (!providers) return providers;
  nlohmann::ordered_json system = repos::serialize_system_settings(doc.system);
  // The decision-model key is resolved on load; it leaves only masked.
  system["korrin"]["apiKey"] = mask_provider_api_key(doc.system.korrin.api_key);
  nlohmann::json out = nlohmann::json::object();
  out["providers"] = std::move(*providers);
  out["defaultProviderId"] = doc.default_provider_id ? nlohmann::json(*doc.default_provider_id) : nlohmann::json();
  out["fallbackProviderIds"] = doc.fallback_provider_ids;
  out["workDir"] = doc.work_dir_stored ? nlohmann::json(doc.work_dir) : nlohmann::json();
  out["defaultWorkDir"] = doc.default_work_dir;
  out["permissionMode"] = doc.permission_mode;
  const std::pair<const char*, nlohmann::ordered_json> parts[] = {
      {"modelAssignments", repos::model_assignments_to_json(doc.model_assignments)},
      {"preferences", repos::serialize_preferences(doc.preferences)},
      {"profile", repos::serialize_profile(doc.profile)},
      {"system", std::move(system)},
      {"workbench", repos::serialize_workbench(doc.workbench)},
      {"computerUse", repos::serialize_computer_use_settings(doc.computer_use)},
      {"toolHooks", repos::tool_hook_rules_to_json(doc.tool_hooks)},
      {"hooks", repos::run_hooks_settings_to_json(doc.hooks)},
  };
  for (const auto& [key, value] : parts) {
    auto part = sorted(value);
    if (!part) return std::unexpected(part.error());
    out[key] = std::move(*part);
  }
  return out;
}

}  // namespace hadrel::app::settings
