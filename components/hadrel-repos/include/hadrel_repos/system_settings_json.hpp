// The JSON text stored under the settings key "system": the encoder of
// `SystemSettings`. The settings document stores its output with
// put_setting_value. Pure and thread-safe.
#pragma once

#include <hadrel_types/settings_defaults.hpp>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hadrel::repos {

// The settings key of the system document.
inline constexpr std::string_view kSystemSettingsKey = "system";

// Compact JSON object with every key in its fixed order; each section writes
// its retained members first (ascending), then its declared keys. Non-finite
// numbers are written as null. The decision-model `apiKey` is written only when
// it is blank or a placeholder ("__KEYRING__", "__LOCAL_STORAGE__"); any other
// text is a key, which the caller has sealed in the secret vault beforehand: it
// is written as the empty text and `apiKeyConfigured` as true. Never fails.
std::string encode_system_settings_json(const types::SystemSettings& settings);

// The same object as a JSON value, with the decision-model `apiKey` as held in
// memory (a resolved key included): for in-process merges only, never stored
// or shown as it is.
nlohmann::ordered_json system_settings_to_json(const types::SystemSettings& settings);
nlohmann::ordered_json korrin_settings_to_json(const types::KorrinSettings& korrin);
nlohmann::ordered_json media_generation_settings_to_json(const types::MediaGenerationSettings& media);

}  // namespace hadrel::repos
