// The JSON text stored under the settings key "system": the encoder of
// `SystemSettings`. The settings document stores its output with
// put_setting_value. Pure and thread-safe.
#pragma once

#include <hadrel_types/settings_defaults.hpp>

#include <string>
#include <string_view>

namespace hadrel::repos {

// The settings key of the system document.
inline constexpr std::string_view kSystemSettingsKey = "system";

// Compact JSON object with every key in its fixed order. Non-finite numbers
// are written as null. The decision-model `apiKey` is written only when it is
// empty or a placeholder ("__KEYRING__", "__LOCAL_STORAGE__"); any other text
// is a key, which the caller has put into the secret vault beforehand: it is
// written as the empty text and `apiKeyConfigured` as true. Never fails.
std::string encode_system_settings_json(const types::SystemSettings& settings);

}  // namespace hadrel::repos
