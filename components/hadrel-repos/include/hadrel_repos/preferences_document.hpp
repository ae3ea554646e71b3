// The `preferences` settings document with its shortcuts and device key
// bindings: reading by the document's rules, the JSON object form and the
// stored text. Pure functions; thread-safe.
#pragma once

#include <hadrel_types/settings_defaults.hpp>

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::repos {

inline constexpr std::string_view kPreferencesKey = "preferences";

using DeviceKeyBindings = std::map<std::string, std::map<std::string, types::DeviceKeyBinding>>;

// Reads the document from JSON text / a JSON value. With `fell_back`, a key
// whose value does not read keeps its default and is named there.
std::expected<types::Preferences, std::string> deserialize_preferences(std::string_view text,
                                                                       std::vector<std::string>* fell_back = nullptr);
std::expected<types::Preferences, std::string> preferences_from_value(const nlohmann::ordered_json& value,
                                                                      std::vector<std::string>* fell_back = nullptr);
std::expected<types::Shortcuts, std::string> deserialize_shortcuts_value(const nlohmann::ordered_json& value);
std::expected<DeviceKeyBindings, std::string> deserialize_device_key_bindings_value(
    const nlohmann::ordered_json& value);

// All fifteen keys in declared order; shortcuts with their thirteen keys.
nlohmann::ordered_json serialize_preferences(const types::Preferences& preferences);
// Each writes its member (`shortcuts`, `deviceKeyBindings`) into `out`.
void serialize_shortcuts(const types::Shortcuts& shortcuts, nlohmann::ordered_json& out);
void serialize_device_key_bindings(const DeviceKeyBindings& bindings, nlohmann::ordered_json& out);
// The stored form: the same object as compact JSON text.
std::string preferences_to_text(const types::Preferences& preferences);

}  // namespace hadrel::repos
