// The `system` settings document: reading its stored text and JSON values by
// the document's rules (strict types, repeated keys refused, missing keys at
// their per-key defaults, undeclared section members retained), the
// keep-awake normalisation, and the start-up clean-ups of the stored text.
// The writers are in system_settings_json.hpp.
// Readers are pure and thread-safe; the clean-ups run on the caller's connection.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_types/settings_defaults.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::repos {

// Reads a document from JSON text (an object, or an array of the values in
// declared order). The error is the reader's message.
//
// `fell_back`, when given, turns on per-key reading: a key whose value does not
// read keeps its per-key default and is named there ("korrin.model" for a
// section member) instead of failing the whole document.
std::expected<types::SystemSettings, std::string> deserialize_system_settings(
    std::string_view text, std::vector<std::string>* fell_back = nullptr);
std::expected<types::SystemSettings, std::string> deserialize_system_settings_value(
    const nlohmann::ordered_json& value, std::vector<std::string>* fell_back = nullptr);

// The two sections, from JSON objects only; undeclared members are retained.
std::expected<types::KorrinSettings, std::string> deserialize_korrin_settings_value(
    const nlohmann::ordered_json& value);
std::expected<types::MediaGenerationSettings, std::string> deserialize_media_generation_settings_value(
    const nlohmann::ordered_json& value);

// A trimmed "off", "display-on" or "sleep-continue" decides `keepAwake`; any
// other word is derived back from `keepAwake`.
void normalize_keep_awake_mode(types::SystemSettings& settings);

// The host of `base_url` is the retired built-in decision-model host.
bool is_retired_korrin_host(std::string_view base_url);

// Start-up clean-ups of the stored `system` text; each reports whether it
// rewrote the text. Text that is absent, blank, not JSON or not an object is
// left alone. A rewrite writes the object compactly with its members in
// ascending key order.
// Drops the retired knowledge switches and turns a "local" retrieval backend into "remote".
db::DbResult<bool> migrate_system_knowledge_keys(db::DbConnection& conn);
// A sandbox profile "none", "open" or "off" becomes "workspace".
db::DbResult<bool> migrate_system_sandbox_profile(db::DbConnection& conn);
// A decision-model section pointing at the retired host is switched off and cleared.
db::DbResult<bool> migrate_korrin_endpoint(db::DbConnection& conn);

}  // namespace hadrel::repos
