// The `computerUse` settings document: reading by the document's rules, its
// JSON object form, and the normalisation of the allowed applications applied
// after every load. Pure functions; thread-safe.
#pragma once

#include <hadrel_types/settings_defaults.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::repos {

inline constexpr std::string_view kComputerUseSettingsKey = "computerUse";

// Reads the document from JSON text / a JSON value (object, or array of the
// values in declared order). With `fell_back`, a key whose value does not read
// keeps its default and is named there instead of failing the document.
std::expected<types::ComputerUseSettings, std::string> deserialize_computer_use_settings(
    std::string_view text, std::vector<std::string>* fell_back = nullptr);
// A missing member takes the default of ComputerUseSettings.
std::expected<types::ComputerUseSettings, std::string> read_computer_use_settings_value(
    const nlohmann::ordered_json& value, std::vector<std::string>* fell_back = nullptr);
// An array of app objects (`id` and `name` required, `status` and `detail`
// null or absent for none); the first failing element fails the list.
std::expected<std::vector<types::ComputerUseAllowedApp>, std::string> deserialize_allowed_apps_value(
    const nlohmann::ordered_json& value);
// A JSON object; missing members take their defaults.
std::expected<types::ComputerUseSyntheticInputPolicy, std::string> deserialize_synthetic_input_policy_value(
    const nlohmann::ordered_json& value);

// Every key in declared order; an app's `status` and `detail` only when present.
nlohmann::ordered_json serialize_computer_use_settings(const types::ComputerUseSettings& settings);
nlohmann::ordered_json serialize_allowed_apps(const std::vector<types::ComputerUseAllowedApp>& apps);

// An enabled "*" entry collapses the list to the single "All applications"
// entry; otherwise disabled, blank, "*" and repeated entries are dropped and the
// kept ones tidied (trimmed id and name, blank kind "application", no status or detail).
void normalize_allowed_apps(std::vector<types::ComputerUseAllowedApp>& apps);

}  // namespace hadrel::repos
