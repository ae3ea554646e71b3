// The JSON text stored under the settings key "system": the encoder of
// `SystemSettings`. The settings document stores its output with
// put_setting_value. Pure and thread-safe.
#pragma once

#include <hadrel_types/settings_defaults.hpp>

#include <map>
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

// The document as a JSON object: the 83 members in their fixed order, the
// decision-model `apiKey` as held in memory (a resolved key included). Used for
// in-process merges and, masked by the caller, for the shell's view; never
// stored as it is. Never fails.
nlohmann::ordered_json serialize_system_settings(const types::SystemSettings& settings);
// One string member per model, in ascending model order.
nlohmann::ordered_json serialize_context_budget_by_model(const std::map<std::string, std::string>& budgets);
// Both sections write their retained members first, so a named member of the
// same name replaces one; media leaves out an empty `tts`, `ttsVoice` and `ocr`.
nlohmann::ordered_json serialize_media_generation_settings(const types::MediaGenerationSettings& media);
nlohmann::ordered_json serialize_korrin_settings(const types::KorrinSettings& korrin);
// Writes the retained members into the object under construction.
void serialize_extra_members(const types::RetainedMembers& extra, nlohmann::ordered_json& out);

}  // namespace hadrel::repos
