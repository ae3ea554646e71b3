// Patch updates of the `system`, `preferences` and `workbench` settings
// documents: load a fresh snapshot, merge the JSON patch shallowly into the
// document's JSON object, read the result back by the document's rules (so a
// patch can never store a value the reader rejects) and store the stored text.
//
// Each update reads, merges and writes inside one write transaction (a
// savepoint when the caller has one open), so an update on another connection
// is never lost between the read and the write.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_repos/provider_secrets.hpp>
#include <hadrel_types/settings_defaults.hpp>

#include <string_view>

#include <nlohmann/json.hpp>

namespace hadrel::repos {

// The two sections are merged one level deeper; a placeholder `korrin.apiKey`
// keeps the sealed key, a new key is sealed through `secrets` and the stored
// text (and the returned record) hold "" with `apiKeyConfigured` true.
db::DbResult<types::SystemSettings> update_system_settings(db::DbConnection& conn, std::string_view default_work_dir,
                                                           nlohmann::ordered_json patch, ProviderSecretStore& secrets);

db::DbResult<types::Preferences> update_preferences(db::DbConnection& conn, std::string_view default_work_dir,
                                                    nlohmann::ordered_json patch, ProviderSecretStore& secrets);

// Also brings the system settings' `workbenchMode` in line with the default mode.
db::DbResult<types::Workbench> update_workbench(db::DbConnection& conn, std::string_view default_work_dir,
                                                nlohmann::ordered_json patch, ProviderSecretStore& secrets);

// Each member of an object patch replaces or adds the member of `current`; a
// patch that is not an object changes nothing.
void merge_shallow(nlohmann::ordered_json& current, const nlohmann::ordered_json& patch);

}  // namespace hadrel::repos
