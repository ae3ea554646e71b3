// The settings snapshot: one JSON object showing the whole settings document,
// providers included, with keys in ascending byte order; and the writers of
// its parts that the settings commands share. Provider keys and the
// decision-model key never appear in clear: a held key shows as "__KEYRING__".
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_repos/providers_repo.hpp>
#include <hadrel_repos/run_hooks_settings.hpp>
#include <hadrel_repos/settings_document.hpp>
#include <hadrel_types/provider_presets.hpp>

namespace hadrel::app::settings {

template <class T>
using WriteResult = std::expected<T, std::string>;

// What the shell and the agent may see of a key: a subscription marker or a
// blank text as it is, any other value "__KEYRING__".
std::string mask_provider_api_key(std::string_view key);

// "auto", "responses", "chat" or "anthropic".
std::string api_style_json(types::ApiStyle style);

// One capability entry: empty texts and lists left out, the flags always.
nlohmann::json model_cap_json(const repos::ProviderModelCap& cap);
nlohmann::json model_caps_json(const std::vector<repos::ProviderModelCap>& caps);

// A provider object: key masked, `presetId` left out when absent, `modelCaps` when empty.
WriteResult<nlohmann::json> write_provider_json(const repos::Provider& provider);
WriteResult<nlohmann::json> write_providers_json(const std::vector<repos::Provider>& providers);
WriteResult<nlohmann::json> write_run_hooks_json(const repos::RunHooksSettings& hooks);

// The snapshot object of a loaded document.
WriteResult<nlohmann::json> settings_snapshot_to_json(const repos::SettingsDocument& doc);

}  // namespace hadrel::app::settings
