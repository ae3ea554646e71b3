#include <hadrel_lib/settings/settings_view.hpp>

#include <hadrel_llm/gateway.hpp>
#include <hadrel_lib/settings/settings_snapshot.hpp>
#include <hadrel_product_shell/velmora/gateway_provider.hpp>
#include <hadrel_product_shell/velmora/model_list.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_repos/system_settings_document.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::settings {

std::expected<std::string, std::string> velmora_gateway_key(repos::ProviderSecretStore& secrets) {
  auto key = secrets.local_credential(repos::kGatewayProviderId);
  if (!key) return std::unexpected(std::string(kGatewayKeyMissing));
  return std::move(*key);
}

void drop_brantle_providers(std::vector<repos::Provider>& providers) {
  std::erase_if(providers, [](const repos::Provider& p) { return p.id == kBrantleProviderId; });
}

std::expected<std::optional<std::string>, std::string> load_velmora_model_setting(const core::CoreState& core) {
  auto lock = core::core_db_lock(core);
  auto value = repos::get_setting_value(lock.connection(), "velmoraModel");
  if (!value) return std::unexpected(value.error().text());
  if (!*value) return std::optional<std::string>{};
  const std::string trimmed(util::trim_unicode(**value));
  if (trimmed.empty()) return std::optional<std::string>{};
  const auto parsed = nlohmann::json::parse(trimmed, nullptr, false);
  if (parsed.is_string()) {
    std::string inner(util::trim_unicode(parsed.get_ref<const std::string&>()));
    if (inner.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(inner));
  }
  return std::optional<std::string>(trimmed);
}

std::expected<std::vector<repos::Provider>, std::string> with_velmora_provider(
    std::vector<repos::Provider> providers, const std::optional<std::string>& default_provider_id,
    const core::CoreState& core, repos::ProviderSecretStore& secrets) {
  std::erase_if(providers, [](const repos::Provider& p) { return p.id == repos::kGatewayProviderId; });
  const auto key = secrets.local_credential(repos::kGatewayProviderId);
  if (!key || util::is_blank(*key)) return providers;
  const std::string trimmed_key(util::trim_unicode(*key));
  const auto cached = product_shell::velmora::velmora_model_cache_get(trimmed_key)
                          .value_or(std::vector<product_shell::velmora::ModelCatalogEntry>{});
  auto stored_model = load_velmora_model_setting(core);
  if (!stored_model) return std::unexpected(stored_model.error());

  repos::Provider gateway;
  gateway.id = std::string(repos::kGatewayProviderId);
  gateway.name = std::string(llm::kVelmoraProviderName);
  gateway.base_url = llm::velmora_gateway_base_url();
  for (const auto& entry : cached) gateway.models.push_back(entry.id);
  if (*stored_model && std::ranges::find(gateway.models, **stored_model) != gateway.models.end()) {
    gateway.model = **stored_model;
  } else if (!gateway.models.empty()) {
    gateway.model = gateway.models.front();
  }
  if (!cached.empty()) {
    auto caps = repos::parse_provider_model_caps(product_shell::velmora::entries_to_model_caps(cached).dump());
    if (caps) gateway.model_caps = std::move(*caps);
  }
  gateway.api_style = types::ApiStyle::responses;
  gateway.is_default = default_provider_id == repos::kGatewayProviderId;
  auto at = std::ranges::find_if(providers, [](const repos::Provider& p) { return p.id == kBrantleProviderId; });
  providers.insert(at == providers.end() ? providers.begin() : std::next(at), std::move(gateway));
  return providers;
}

std::expected<nlohmann::json, std::string> masked_settings_snapshot(repos::SettingsDocument doc) {
  types::KorrinSettings& korrin = doc.system.korrin;
  const std::string_view key = util::trim_unicode(korrin.api_key);
  const bool configured = !key.empty() && key != repos::kKeyringPlaceholder && key != repos::kLocalStoragePlaceholder;
  if (repos::is_retired_korrin_host(korrin.base_url)) {
    korrin.enabled = false;
    korrin.base_url.clear();
    korrin.allow_remote = false;
  }
  korrin.api_key.clear();
  auto view = settings_snapshot_to_json(doc);
  if (!view) return view;
  (*view)["system"]["korrin"]["apiKeyConfigured"] = configured;
  return view;
}

std::expected<nlohmann::json, std::string> build_settings_view(repos::SettingsDocument doc, const core::CoreState& core,
                                                               repos::ProviderSecretStore& secrets) {
  drop_brantle_providers(doc.providers);
  if (doc.default_provider_id == kBrantleProviderId) doc.default_provider_id = std::string(repos::kGatewayProviderId);
  auto providers = with_velmora_provider(std::move(doc.providers), doc.default_provider_id, core, secrets);
  if (!providers) return std::unexpected(providers.error());
  doc.providers = std::move(*providers);
  return masked_settings_snapshot(std::move(doc));
}

}  // namespace hadrel::app::settings
