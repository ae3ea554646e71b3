// What the shell sees of the provider list and the settings document: the
// maker's content-service providers hidden, the built-in gateway provider
// synthesised from the gateway key and the cached gateway model list, keys
// masked, the decision-model key hidden. Nothing here writes to the store.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_core/core_state.hpp>
#include <hadrel_repos/provider_secrets.hpp>
#include <hadrel_repos/providers_repo.hpp>
#include <hadrel_repos/settings_document.hpp>

namespace hadrel::app::settings {

inline constexpr std::string_view kBrantleProviderId = "brantle";
inline constexpr std::string_view kGatewayKeyMissing = "Tolvane Velmora 宿主凭据 gwKey 未注入";

// The gateway key (the local credential "tolvane-velmora"), or the message above.
std::expected<std::string, std::string> velmora_gateway_key(repos::ProviderSecretStore& secrets);

// Removes every provider whose id is exactly "brantle".
void drop_brantle_providers(std::vector<repos::Provider>& providers);

// The list with stored "tolvane-velmora" rows removed and, while a gateway key
// is held, the gateway provider inserted after the first "brantle" provider or
// at the front. `default_provider_id` decides its flag.
std::expected<std::vector<repos::Provider>, std::string> with_velmora_provider(
    std::vector<repos::Provider> providers, const std::optional<std::string>& default_provider_id,
    const core::CoreState& core, repos::ProviderSecretStore& secrets);

// The snapshot of a loaded document with the decision-model key hidden as the
// view hides it (its `apiKey` empty, `apiKeyConfigured` telling whether one is
// held, the retired built-in host switched off); providers as loaded, keys masked.
std::expected<nlohmann::json, std::string> masked_settings_snapshot(repos::SettingsDocument doc);

// The settings view of a loaded document (before the artwork decoration).
std::expected<nlohmann::json, std::string> build_settings_view(repos::SettingsDocument doc, const core::CoreState& core,
                                                               repos::ProviderSecretStore& secrets);

// The stored `velmoraModel` setting (trimmed; a JSON string is unwrapped), none when unset.
std::expected<std::optional<std::string>, std::string> load_velmora_model_setting(const core::CoreState& core);

}  // namespace hadrel::app::settings
