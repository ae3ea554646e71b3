#include <hadrel_repos/settings_document.hpp>

#include <hadrel_repos/computer_use_settings.hpp>
#include <hadrel_repos/model_assignments.hpp>
#include <hadrel_repos/preferences_document.hpp>
#include <hadrel_repos/profile_workbench.hpp>
#include <hadrel_repos/row_readers.hpp>
#include <hadrel_repos/run_hooks_settings.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_repos/system_settings_document.hpp>
#include <hadrel_repos/system_settings_json.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "repo_support.hpp"

namespace hadrel::repos {
namespace settings_document_detail {

using SettingsMap = std::unordered_map<std::string, std::string>;


const std::string* find_value(const SettingsMap& map, std::string_view key) {
  const auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

// Reads a stored document key by key: a value that does not read keeps its
// default and is logged by name (never by value); text that does not read at
// all gives the whole default.
template <class T, class Reader>
T load_document(const SettingsMap& map, std::string_view key, Reader reader, T fallback) {
  const std::string* text = find_value(map, key);
  if (text == nullptr || text->empty()) return fallback;
  std::vector<std::string> fell_back;
  auto read = reader(*text, &fell_back);
  if (!read) return fallback;
  if (!fell_back.empty()) {
    auto log = util::logger("tolvane::settings");
    for (const std::string& name : fell_back) {
      log->warn("stored setting did not read; using its default document={} key={}", key, name);
    }
  }
  return std::move(*read);
}

template <class T, class Reader>
T load_strict_document(const SettingsMap& map, std::string_view key, Reader reader, T fallback) {
  const std::string* text = find_value(map, key);
  if (text == nullptr || text->empty()) return fallback;
  auto read = reader(*text);
  if (!read) return fallback;
  return std::move(*read);
}

db::DbResult<SettingsMap> read_settings_table(db::DbConnection& conn) {
  SettingsMap map;
  HADREL_REPOS_TRY(statement, conn.prepare_cached("SELECT key, value FROM settings"));
  HADREL_REPOS_CHECK(statement->query({}));
  for (;;) {
    HADREL_REPOS_TRY(row, statement->next_row());
    if (!row) break;
    HADREL_REPOS_TRY(key, row_get_string_by_name(*row, "key"));
    HADREL_REPOS_TRY(value, row_get_string_by_name(*row, "value"));
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return map;
}

// The stored decision-model key stands for a sealed one: "__KEYRING__", or a
// blank key marked as configured.
bool names_sealed_key(const types::KorrinSettings& korrin) {
  return korrin.api_key == kKeyringPlaceholder || (util::is_blank(korrin.api_key) && korrin.api_key_configured);
}

std::optional<std::string> held_credential(db::DbConnection& conn, std::string_view name, ProviderSecretStore& secrets) {
  if (auto local = secrets.local_credential(name); local && is_real_api_key(*local)) return local;
  auto vault = secrets.vault_credential(conn, name);
  if (vault && *vault && is_real_api_key(**vault)) return std::move(*vault);
  return std::nullopt;
}

void resolve_decision_model_key(db::DbConnection& conn, const std::vector<Provider>& providers,
                                types::KorrinSettings& korrin, ProviderSecretStore& secrets) {
  if (!names_sealed_key(korrin)) return;
  auto key = held_credential(conn, kDecisionModelCredential, secrets);
  // Under the earlier name the key is the decision model's only while no provider has that id.
  const bool legacy_is_ours = std::ranges::none_of(
      providers, [](const Provider& provider) { return provider.id == kLegacyDecisionModelCredential; });
  if (!key && legacy_is_ours) key = held_credential(conn, kLegacyDecisionModelCredential, secrets);
  if (key) korrin.api_key = std::move(*key);
}

}  // namespace settings_document_detail

std::string normalize_permission_mode(const std::optional<std::string>& stored) {
  if (!stored) return "normal";
  const std::string& mode = *stored;
  if (mode == "auto") return "auto";
  if (mode == "normal" || mode == "plan") return "normal";
  if (mode == "explore" || mode == "explore_readonly") return "explore";
  if (mode == "restricted" || mode == "readonly") return "restricted";
  if (mode == "accept_edits" || mode == "acceptEdits" || mode == "accept-edits") return "accept_edits";
  util::write_stderr_line(fmt::format("[tolvane] 非法 permissionMode {}，回退到 \"normal\"",
                                      util::debug_quoted(mode)));
  return "normal";
}

db::DbResult<SettingsDocument> load_settings_document(db::DbConnection& conn, std::string_view default_work_dir,
                                                      ProviderSecretStore& secrets) {
  return load_settings_document(conn, default_work_dir, secrets, local_provider_key_lookup(secrets));
}

db::DbResult<SettingsDocument> load_settings_document(db::DbConnection& conn, std::string_view default_work_dir,
                                                      ProviderSecretStore& secrets, const ProviderKeyLookup& lookup) {
  using namespace settings_document_detail;
  HADREL_REPOS_TRY(map, read_settings_table(conn));
  SettingsDocument doc;
  HADREL_REPOS_TRY(providers, list_providers(conn, lookup, secrets));
  doc.providers = std::move(providers);

  if (const std::string* stored = find_value(map, kDefaultProviderIdKey)) {
    doc.default_provider_id = *stored;
  } else {
    HADREL_REPOS_TRY(fallback, get_default_provider(conn, lookup, secrets));
    if (fallback) doc.default_provider_id = fallback->id;
  }

  if (const std::string* stored = find_value(map, kFallbackProviderIdsKey); stored && !stored->empty()) {
    if (auto ids = parse_json_string_list(*stored)) doc.fallback_provider_ids = std::move(*ids);
  }

  const std::string* work_dir = find_value(map, kWorkDirKey);
  doc.work_dir = work_dir ? *work_dir : std::string(default_work_dir);
  doc.work_dir_stored = work_dir != nullptr;
  doc.default_work_dir = std::string(default_work_dir);

  const std::string* mode = find_value(map, kPermissionModeKey);
  doc.permission_mode = normalize_permission_mode(mode ? std::optional<std::string>(*mode) : std::nullopt);

  doc.model_assignments = load_document(
      map, kModelAssignmentsKey,
      [](std::string_view text, std::vector<std::string>* fell_back) { return parse_model_assignments(text, fell_back); },
      ModelAssignments{});
  doc.preferences = load_document(
      map, kPreferencesKey,
      [](std::string_view text, std::vector<std::string>* fell_back) { return deserialize_preferences(text, fell_back); },
      types::default_preferences());
  doc.profile = load_document(
      map, kProfileKey,
      [](std::string_view text, std::vector<std::string>* fell_back) { return deserialize_profile(text, fell_back); },
      types::default_profile());
  doc.system = load_document(map, kSystemSettingsKey,
                             [](std::string_view text, std::vector<std::string>* fell_back) {
                               return deserialize_system_settings(text, fell_back);
                             },
                             types::default_system_settings());
  doc.workbench = load_document(
      map, kWorkbenchKey,
      [](std::string_view text, std::vector<std::string>* fell_back) { return deserialize_workbench(text, fell_back); },
      types::default_workbench());
  doc.computer_use = load_document(map, kComputerUseSettingsKey,
                                   [](std::string_view text, std::vector<std::string>* fell_back) {
                                     return deserialize_computer_use_settings(text, fell_back);
                                   },
                                   types::default_computer_use_settings());
  doc.tool_hooks = load_strict_document(map, kToolHooksKey, parse_tool_hook_rules, std::vector<ToolHookRule>{});
  doc.hooks = load_strict_document(map, kRunHooksKey, parse_run_hooks_settings, RunHooksSettings{});

  if (util::is_blank(doc.preferences.language)) {
    doc.preferences.language = "zh";
    util::write_stderr_line("[tolvane] preferences.language 为空，回退到 \"zh\"");
  }
  normalize_keep_awake_mode(doc.system);
  resolve_decision_model_key(conn, doc.providers, doc.system.korrin, secrets);
  normalize_allowed_apps(doc.computer_use.allowed_apps);
  return doc;
}

nlohmann::ordered_json settings_document_to_json(const SettingsDocument& doc) {
  using Json = nlohmann::ordered_json;
  Json providers = Json::array();
  for (const Provider& provider : doc.providers) providers.push_back(provider_to_masked_json(provider));
  Json system = serialize_system_settings(doc.system);
  const MaskedApiKey korrin_key = mask_api_key(doc.system.korrin.api_key);
  const bool korrin_configured = doc.system.korrin.api_key_configured || korrin_key.configured;
  // A sealed key shows as the placeholder too, so sending the section back keeps it.
  system["korrin"]["apiKey"] = korrin_configured ? std::string(kKeyringPlaceholder) : std::string();
  system["korrin"]["apiKeyConfigured"] = korrin_configured;
  Json out = Json::object();
  out["providers"] = std::move(providers);
  out["defaultProviderId"] = doc.default_provider_id ? Json(*doc.default_provider_id) : Json(nullptr);
  out["fallbackProviderIds"] = doc.fallback_provider_ids;
  out["workDir"] = doc.work_dir;
  out["defaultWorkDir"] = doc.default_work_dir;
  out["permissionMode"] = doc.permission_mode;
  out["modelAssignments"] = model_assignments_to_json(doc.model_assignments);
  out["preferences"] = serialize_preferences(doc.preferences);
  out["profile"] = serialize_profile(doc.profile);
  out["system"] = std::move(system);
  out["workbench"] = serialize_workbench(doc.workbench);
  out["computerUse"] = serialize_computer_use_settings(doc.computer_use);
  out["toolHooks"] = tool_hook_rules_to_json(doc.tool_hooks);
  out["hooks"] = run_hooks_settings_to_json(doc.hooks);
  return out;
}

}  // namespace hadrel::repos
