// The settings snapshot: `load_settings_document` reads the `settings` table
// in one pass and the configured providers, and builds a fresh
// SettingsDocument on every call (nothing is cached). A stored document that
// does not read falls back to its defaults; only database failures fail the load.
//
// Runs on the calling thread with the caller's connection; opens no transaction.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_repos/model_assignments.hpp>
#include <hadrel_repos/provider_secrets.hpp>
#include <hadrel_repos/providers_repo.hpp>
#include <hadrel_repos/run_hooks_settings.hpp>
#include <hadrel_types/settings_defaults.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::repos {

inline constexpr std::string_view kWorkDirKey = "workDir";
inline constexpr std::string_view kPermissionModeKey = "permissionMode";

struct SettingsDocument {
  std::vector<Provider> providers{};
  std::optional<std::string> default_provider_id{};  // defaultProviderId
  std::vector<std::string> fallback_provider_ids{};  // fallbackProviderIds
  std::string work_dir{};                            // workDir
  bool work_dir_stored = false;                      // a "workDir" row exists
  std::string default_work_dir{};                    // defaultWorkDir
  std::string permission_mode = "normal";          // permissionMode
  ModelAssignments model_assignments{};              // modelAssignments
  types::Preferences preferences = types::default_preferences();
  types::Profile profile = types::default_profile();
  types::SystemSettings system = types::default_system_settings();
  types::Workbench workbench = types::default_workbench();
  types::ComputerUseSettings computer_use = types::default_computer_use_settings();  // computerUse
  std::vector<ToolHookRule> tool_hooks{};                                             // toolHooks
  RunHooksSettings hooks{};
};

// The snapshot, with provider keys resolved through `secrets` (local
// credential, then vault) and the decision-model key put back in place of its
// stored placeholder.
db::DbResult<SettingsDocument> load_settings_document(db::DbConnection& conn, std::string_view default_work_dir,
                                                      ProviderSecretStore& secrets);
// The same with the caller's own provider-key lookup.
db::DbResult<SettingsDocument> load_settings_document(db::DbConnection& conn, std::string_view default_work_dir,
                                                      ProviderSecretStore& secrets, const ProviderKeyLookup& lookup);

// The JSON form handed to the desktop shell: one object with the fourteen keys
// in order (an absent `defaultProviderId` as null). No key leaves in clear:
// provider keys and the decision-model key are masked (mask_api_key) and each
// carries `apiKeyConfigured`.
nlohmann::ordered_json settings_document_to_json(const SettingsDocument& doc);

// The stored permission mode in its current word: "auto", "normal", "explore",
// "restricted" or "accept_edits" (legacy spellings mapped, exact match). An
// unknown value gives "normal" with one line on standard error; absent gives
// "normal" silently.
std::string normalize_permission_mode(const std::optional<std::string>& stored);

}  // namespace hadrel::repos
