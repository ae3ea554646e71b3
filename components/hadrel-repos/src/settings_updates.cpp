#include <hadrel_repos/settings_updates.hpp>

#include <hadrel_db/transaction.hpp>
#include <hadrel_repos/preferences_document.hpp>
#include <hadrel_repos/profile_workbench.hpp>
#include <hadrel_repos/settings_document.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_repos/system_settings_document.hpp>
#include <hadrel_repos/system_settings_json.hpp>
#include <hadrel_util/text.hpp>

#include <optional>
#include <utility>
#include <variant>

#include <sqlite3.h>

#include "document_json.hpp"
#include "repo_support.hpp"

namespace hadrel::repos {
namespace settings_updates_detail {

using document_json::Json;

// The write transaction of one update: BEGIN IMMEDIATE takes the write lock
// before the read, so no other connection can write in between. Inside a
// caller's transaction a savepoint is used instead. Rolls back unless committed.
class UpdateScope {
 public:
  static db::DbResult<UpdateScope> open(db::DbConnection& conn) {
    if (sqlite3_get_autocommit(conn.handle()) == 0) {
      auto savepoint = db::db_savepoint(conn);
      if (!savepoint) return std::unexpected(std::move(savepoint.error()));
      return UpdateScope(conn, std::move(*savepoint));
    }
    if (auto begun = conn.execute_cached("BEGIN IMMEDIATE"); !begun) return std::unexpected(std::move(begun.error()));
    return UpdateScope(conn, std::nullopt);
  }
  UpdateScope(UpdateScope&& other) noexcept
      : conn_(other.conn_), savepoint_(std::move(other.savepoint_)), finished_(std::exchange(other.finished_, true)) {}
  UpdateScope& operator=(UpdateScope&&) = delete;
  ~UpdateScope() {
    if (finished_) return;
    if (savepoint_) {
      db::db_savepoint_rollback(*savepoint_);
    } else {
      db::db_rollback(*conn_);
    }
  }

  db::DbStatus commit() {
    finished_ = true;
    if (savepoint_) {
      db::DbSavepoint savepoint = std::move(*savepoint_);
      savepoint_.reset();
      return db::db_savepoint_release(std::move(savepoint));
    }
    return db::db_commit(*conn_);
  }

 private:
  UpdateScope(db::DbConnection& conn, std::optional<db::DbSavepoint> savepoint)
      : conn_(&conn), savepoint_(std::move(savepoint)) {}

  db::DbConnection* conn_;
  std::optional<db::DbSavepoint> savepoint_;
  bool finished_ = false;
};

db::DbError read_back_failed(const std::string& text) { return document_json::conversion_error(text); }

// Seals a plain decision-model key as its local credential; the record then
// holds no key of its own.
db::DbStatus seal_decision_model_key(db::DbConnection& conn, types::KorrinSettings& korrin,
                                     ProviderSecretStore& secrets) {
  if (is_api_key_placeholder(korrin.api_key)) return {};
  if (auto sealed = secrets.seal_credential(conn, kDecisionModelCredential, korrin.api_key); !sealed) {
    return std::unexpected(db::DbError::message(sealed.error()));
  }
  korrin.api_key.clear();
  korrin.api_key_configured = true;
  // The key now lives under its own name; the earlier one goes unless a provider owns it.
  HADREL_REPOS_TRY(owned, conn.query_row_cached("SELECT 1 FROM providers WHERE id = ?",
                                                {db::DbValue::text(std::string(kLegacyDecisionModelCredential))}));
  if (!owned) (void)secrets.seal_credential(conn, kLegacyDecisionModelCredential, "");
  return {};
}

db::DbStatus store_system_settings(db::DbConnection& conn, types::SystemSettings& settings,
                                   ProviderSecretStore& secrets) {
  HADREL_REPOS_CHECK(seal_decision_model_key(conn, settings.korrin, secrets));
  return put_setting_value(conn, kSystemSettingsKey, encode_system_settings_json(settings));
}

Json* patch_member(Json& patch, std::string_view key) {
  if (!patch.is_object()) return nullptr;
  const auto it = patch.find(key);
  return it == patch.end() ? nullptr : &*it;
}

// The media section: merged one level deeper, then read back.
db::DbStatus merge_media_section(Json& patch, const types::MediaGenerationSettings& current) {
  Json* member = patch_member(patch, "brantleAigc");
  if (member == nullptr) return {};
  Json merged = serialize_media_generation_settings(current);
  if (member->is_object()) merge_shallow(merged, *member);
  auto read = deserialize_media_generation_settings_value(merged);
  if (!read) return std::unexpected(read_back_failed(read.error()));
  *member = serialize_media_generation_settings(*read);
  return {};
}

// The decision-model section: a placeholder key keeps the sealed one; every
// update that names the section marks it as configured by the user.
db::DbStatus merge_korrin_section(Json& patch, const types::KorrinSettings& current) {
  Json* member = patch_member(patch, "korrin");
  if (member == nullptr) return {};
  Json merged = serialize_korrin_settings(current);
  if (member->is_object()) {
    if (const auto key = member->find("apiKey");
        key != member->end() && key->is_string() && is_api_key_placeholder(key->get_ref<const std::string&>())) {
      member->erase(key);
    }
    merge_shallow(merged, *member);
  }
  auto read = deserialize_korrin_settings_value(merged);
  if (!read) return std::unexpected(read_back_failed(read.error()));
  read->user_configured = true;
  *member = serialize_korrin_settings(*read);
  return {};
}

using KeepAwakeIntent = std::variant<std::monostate, std::string, bool>;

KeepAwakeIntent keep_awake_intent(const Json& patch) {
  if (!patch.is_object()) return {};
  if (const auto mode = patch.find("keepAwakeMode"); mode != patch.end() && mode->is_string()) {
    const std::string_view trimmed = util::trim_unicode(mode->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (const auto flag = patch.find("keepAwake"); flag != patch.end() && flag->is_boolean()) return flag->get<bool>();
  return {};
}

}  // namespace settings_updates_detail

void merge_shallow(nlohmann::ordered_json& current, const nlohmann::ordered_json& patch) {
  if (!patch.is_object() || !current.is_object()) return;
  for (const auto& [key, value] : patch.items()) current[key] = value;
}

db::DbResult<types::SystemSettings> update_system_settings(db::DbConnection& conn, std::string_view default_work_dir,
                                                           nlohmann::ordered_json patch, ProviderSecretStore& secrets) {
  using namespace settings_updates_detail;
  HADREL_REPOS_TRY(scope, UpdateScope::open(conn));
  HADREL_REPOS_TRY(doc, load_settings_document(conn, default_work_dir, secrets));
  HADREL_REPOS_CHECK(merge_media_section(patch, doc.system.brantle_aigc));
  HADREL_REPOS_CHECK(merge_korrin_section(patch, doc.system.korrin));
  const KeepAwakeIntent intent = keep_awake_intent(patch);

  Json merged = serialize_system_settings(doc.system);
  merge_shallow(merged, patch);
  auto read = deserialize_system_settings_value(merged);
  if (!read) return std::unexpected(read_back_failed(read.error()));
  types::SystemSettings settings = std::move(*read);

  if (const auto* mode = std::get_if<std::string>(&intent)) {
    settings.keep_awake_mode = *mode;
  } else if (const auto* flag = std::get_if<bool>(&intent)) {
    settings.keep_awake = *flag;
    settings.keep_awake_mode.clear();
  }
  normalize_keep_awake_mode(settings);

  HADREL_REPOS_CHECK(store_system_settings(conn, settings, secrets));
  HADREL_REPOS_CHECK(scope.commit());
  return settings;
}

db::DbResult<types::Preferences> update_preferences(db::DbConnection& conn, std::string_view default_work_dir,
                                                    nlohmann::ordered_json patch, ProviderSecretStore& secrets) {
  using namespace settings_updates_detail;
  HADREL_REPOS_TRY(scope, UpdateScope::open(conn));
  HADREL_REPOS_TRY(doc, load_settings_document(conn, default_work_dir, secrets));
  Json merged = serialize_preferences(doc.preferences);
  merge_shallow(merged, patch);
  auto read = preferences_from_value(merged);
  if (!read) return std::unexpected(read_back_failed(read.error()));
  HADREL_REPOS_CHECK(put_setting_value(conn, kPreferencesKey, preferences_to_text(*read)));
  HADREL_REPOS_CHECK(scope.commit());
  return std::move(*read);
}

db::DbResult<types::Workbench> update_workbench(db::DbConnection& conn, std::string_view default_work_dir,
                                                nlohmann::ordered_json patch, ProviderSecretStore& secrets) {
  using namespace settings_updates_detail;
  HADREL_REPOS_TRY(scope, UpdateScope::open(conn));
  HADREL_REPOS_TRY(doc, load_settings_document(conn, default_work_dir, secrets));
  Json merged = serialize_workbench(doc.workbench);
  merge_shallow(merged, patch);
  auto read = workbench_from_value(merged);
  if (!read) return std::unexpected(read_back_failed(read.error()));
  types::Workbench workbench = std::move(*read);
  const std::string default_mode = normalize_work_modes(workbench.modes);
  HADREL_REPOS_CHECK(put_setting_value(conn, kWorkbenchKey, workbench_to_text(workbench)));

  HADREL_REPOS_TRY(after, load_settings_document(conn, default_work_dir, secrets));
  if (after.system.workbench_mode != default_mode) {
    types::SystemSettings settings = std::move(after.system);
    settings.workbench_mode = default_mode;
    HADREL_REPOS_CHECK(store_system_settings(conn, settings, secrets));
  }
  // Both writes commit together: the work mode never disagrees with a stored workbench.
  HADREL_REPOS_CHECK(scope.commit());
  return workbench;
}

}  // namespace hadrel::repos
