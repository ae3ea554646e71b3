#include <hadrel_repos/providers_repo.hpp>

#include <hadrel_db/write_scope.hpp>

#include <hadrel_db/transaction.hpp>
#include <hadrel_repos/model_assignments.hpp>
#include <hadrel_repos/row_readers.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_types/shared_enums.hpp>
#include <hadrel_util/text.hpp>

#include <fmt/format.h>

#include "document_json.hpp"
#include "repo_support.hpp"

namespace hadrel::repos {
namespace providers_repo_detail {

using document_json::Field;
using document_json::field;
using document_json::Json;
using document_json::Read;

const std::vector<Field<ProviderModelCap>>& model_cap_fields() {
  using document_json::read_bool;
  using document_json::read_string;
  using document_json::read_string_list;
  using C = ProviderModelCap;
  static const std::vector<Field<C>> fields = {
      field("id", &C::id, read_string, true),
      field("name", &C::name, read_string),
      field("kind", &C::kind, read_string),
      field("vendor", &C::vendor, read_string),
      field("group", &C::group, read_string),
      field("capabilities", &C::capabilities, read_string_list),
      field("multimodal", &C::multimodal, read_bool),
      field("source", &C::source, read_string),
      field("inputModalities", &C::input_modalities, read_string_list),
      field("description", &C::description, read_string),
      field("icon", &C::icon, read_string),
      field("reasoning", &C::reasoning, read_bool),
  };
  return fields;
}

bool is_stored_marker(std::string_view api_key) {
  return api_key == kKeyringPlaceholder || api_key == kLocalStoragePlaceholder;
}

// A provider still without a key of its own takes the vault entry of its id.
void resolve_provider_vault_key(db::DbConnection& conn, Provider& provider, ProviderSecretStore& secrets) {
  if (util::trim_unicode(provider.api_key) == kSubscriptionOauthMarker) return;
  if (is_real_api_key(provider.api_key)) return;
  auto vault = secrets.vault_credential(conn, provider.id);
  if (!vault || !*vault) return;
  if (!is_real_api_key(**vault)) return;
  provider.api_key = std::move(**vault);
}

db::DbResult<std::optional<Provider>> read_one(db::DbConnection& conn, std::string_view sql, db::DbResult<db::DbParams> params,
                                                const ProviderKeyLookup& lookup, ProviderSecretStore& secrets) {
  auto found = repo_support::read_single_row(conn, sql, std::move(params),
                                             [&lookup](const db::DbRow& row) { return decode_provider_row(row, lookup); });
  if (found && *found) resolve_provider_vault_key(conn, **found, secrets);
  return found;
}

Json model_cap_to_json(const ProviderModelCap& cap) {
  Json out = Json::object();
  out["id"] = cap.id;
  out["name"] = cap.name;
  out["kind"] = cap.kind;
  out["vendor"] = cap.vendor;
  out["group"] = cap.group;
  out["capabilities"] = cap.capabilities;
  out["multimodal"] = cap.multimodal;
  out["source"] = cap.source;
  out["inputModalities"] = cap.input_modalities;
  out["description"] = cap.description;
  out["icon"] = cap.icon;
  out["reasoning"] = cap.reasoning;
  return out;
}

Json model_caps_to_json(const std::vector<ProviderModelCap>& caps) {
  Json out = Json::array();
  for (const auto& cap : caps) out.push_back(model_cap_to_json(cap));
  return out;
}

db::DbError seal_failed(const std::string& text) { return db::DbError::message(text); }

// Removes `id` from the stored fallback list; a list that does not read is left alone.
db::DbStatus drop_fallback_provider(db::DbConnection& conn, std::string_view id) {
  HADREL_REPOS_TRY(stored, get_setting_value(conn, kFallbackProviderIdsKey));
  if (!stored) return {};
  Json list = Json::parse(*stored, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return {};
  Json kept = Json::array();
  bool removed = false;
  for (auto& item : list) {
    if (item.is_string() && item.get_ref<const std::string&>() == id) {
      removed = true;
      continue;
    }
    kept.push_back(std::move(item));
  }
  if (!removed) return {};
  return put_setting_value(conn, kFallbackProviderIdsKey, document_json::dump_compact(kept));
}

db::DbStatus drop_provider_assignments(db::DbConnection& conn, std::string_view id) {
  HADREL_REPOS_TRY(stored, get_setting_value(conn, kModelAssignmentsKey));
  if (!stored) return {};
  Json assignments = Json::parse(*stored, nullptr, false);
  if (assignments.is_discarded() || !assignments.is_object()) return {};
  const std::size_t before = assignments.size();
  remove_provider_assignments(assignments, id);
  if (assignments.size() == before) return {};
  return put_setting_value(conn, kModelAssignmentsKey, document_json::dump_compact(assignments));
}

}  // namespace providers_repo_detail

ProviderKeyLookup local_provider_key_lookup(ProviderSecretStore& secrets) {
  return [&secrets](std::string_view provider_id) -> db::DbResult<std::optional<std::string>> {
    return secrets.local_credential(provider_id);
  };
}

std::expected<std::vector<ProviderModelCap>, std::string> parse_provider_model_caps(std::string_view text) {
  using namespace providers_repo_detail;
  auto parsed = document_json::parse_text(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->is_array()) return std::unexpected(document_json::invalid_type(*parsed, "a sequence"));
  std::vector<ProviderModelCap> out;
  for (const Json& item : *parsed) {
    ProviderModelCap cap;
    if (auto error =
            document_json::read_record<ProviderModelCap>(item, "struct ProviderModelCap", model_cap_fields(), cap)) {
      return std::unexpected(std::move(*error));
    }
    out.push_back(std::move(cap));
  }
  return out;
}

db::DbResult<Provider> decode_provider_row(const db::DbRow& row, const ProviderKeyLookup& lookup) {
  Provider p;
  HADREL_REPOS_TRY(models_text, row_get_string_by_name(row, "models"));
  if (auto models = parse_json_string_list(models_text)) p.models = std::move(*models);
  auto caps_text = row_get_string_by_name(row, "model_caps");
  if (auto caps = parse_provider_model_caps(caps_text ? *caps_text : std::string("[]"))) p.model_caps = std::move(*caps);
  HADREL_REPOS_TRY(preset_id, row_get_opt_string_by_name(row, "preset_id"));
  p.preset_id = std::move(preset_id);
  HADREL_REPOS_TRY(api_key, row_get_string_by_name(row, "api_key"));
  if (providers_repo_detail::is_stored_marker(api_key)) {
    HADREL_REPOS_TRY(key_owner, row_get_string_by_name(row, "id"));
    auto found = lookup(key_owner);
    if (!found) return std::unexpected(db::DbError::conversion(found.error().text()));
    p.api_key = found->value_or(std::string());
  } else {
    p.api_key = std::move(api_key);
  }
  HADREL_REPOS_TRY(id, row_get_string_by_name(row, "id"));
  HADREL_REPOS_TRY(name, row_get_string_by_name(row, "name"));
  HADREL_REPOS_TRY(base_url, row_get_string_by_name(row, "base_url"));
  HADREL_REPOS_TRY(model, row_get_string_by_name(row, "model"));
  p.id = std::move(id);
  p.name = std::move(name);
  p.base_url = std::move(base_url);
  p.model = std::move(model);
  HADREL_REPOS_TRY(is_default, row_get_i64_by_name(row, "is_default"));
  p.is_default = is_default == 1;
  auto style = row_get_string_by_name(row, "api_style");
  p.api_style = types::parse_api_style_lenient(style ? *style : std::string("auto"));
  return p;
}

db::DbResult<std::vector<Provider>> list_providers(db::DbConnection& conn, const ProviderKeyLookup& lookup,
                                                   ProviderSecretStore& secrets) {
  HADREL_REPOS_TRY(providers, repo_support::read_row_list(conn, "SELECT * FROM providers ORDER BY rowid ASC",
                                                          db::DbParams{}, [&lookup](const db::DbRow& row) {
                                                            return decode_provider_row(row, lookup);
                                                          }));
  for (Provider& provider : providers) providers_repo_detail::resolve_provider_vault_key(conn, provider, secrets);
  return providers;
}

db::DbResult<std::optional<Provider>> get_provider(db::DbConnection& conn, std::string_view id,
                                                   const ProviderKeyLookup& lookup, ProviderSecretStore& secrets) {
  return providers_repo_detail::read_one(conn, "SELECT * FROM providers WHERE id = ?", db::db_params(id), lookup,
                                         secrets);
}

db::DbResult<std::optional<Provider>> get_default_provider(db::DbConnection& conn, const ProviderKeyLookup& lookup,
                                                           ProviderSecretStore& secrets) {
  HADREL_REPOS_TRY(flagged, providers_repo_detail::read_one(conn, "SELECT * FROM providers WHERE is_default = 1 LIMIT 1",
                                                            db::DbParams{}, lookup, secrets));
  if (flagged) return flagged;
  // Without a flagged row the first row in storage order stands in.
  return providers_repo_detail::read_one(conn, "SELECT * FROM providers ORDER BY rowid ASC LIMIT 1", db::DbParams{},
                                         lookup, secrets);
}

db::DbStatus set_default_provider(db::DbConnection& conn, const std::optional<std::string>& id) {
  HADREL_REPOS_TRY(tx, db::DbWriteScope::open(conn));
  HADREL_REPOS_CHECK(conn.execute_cached("UPDATE providers SET is_default = 0"));
  const std::string trimmed = id ? std::string(util::trim_unicode(*id)) : std::string();
  if (!trimmed.empty()) {
    if (trimmed != kGatewayProviderId) {
      HADREL_REPOS_TRY(changed, conn.execute_cached_with("UPDATE providers SET is_default = 1 WHERE id = ?", trimmed));
      if (changed == 0) return std::unexpected(db::DbError::message(fmt::format("provider not found: {}", trimmed)));
    }
    HADREL_REPOS_CHECK(conn.execute_cached_with(
        "INSERT INTO settings (key, value) VALUES ('defaultProviderId', ?) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value",
        trimmed));
  } else {
    HADREL_REPOS_CHECK(conn.execute_cached("DELETE FROM settings WHERE key = 'defaultProviderId'"));
  }
  return tx.commit();
}

nlohmann::ordered_json provider_model_cap_json(const ProviderModelCap& cap) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const auto put_text = [&out](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  const auto put_list = [&out](const char* key, const std::vector<std::string>& value) {
    if (!value.empty()) out[key] = value;
  };
  out["id"] = cap.id;
  put_text("name", cap.name);
  put_text("kind", cap.kind);
  put_text("vendor", cap.vendor);
  put_text("group", cap.group);
  put_list("capabilities", cap.capabilities);
  out["multimodal"] = cap.multimodal;
  put_text("source", cap.source);
  put_list("inputModalities", cap.input_modalities);
  put_text("description", cap.description);
  put_text("icon", cap.icon);
  out["reasoning"] = cap.reasoning;
  return out;
}

std::string model_caps_column_text(const std::vector<ProviderModelCap>& caps) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& cap : caps) array.push_back(provider_model_cap_json(cap));
  return array.dump();
}

db::DbResult<Provider> save_provider(db::DbConnection& conn, const Provider& provider, ProviderSecretStore& secrets,
                                     bool name_default) {
  using namespace providers_repo_detail;
  Provider stored = provider;
  stored.id = std::string(util::trim_unicode(provider.id));
  const std::string& id = stored.id;
  if (id.empty()) return std::unexpected(db::DbError::invalid_parameter("provider id is required"));
  // The key goes to the credential store before the row is written.
  const std::string_view trimmed_key = util::trim_unicode(provider.api_key);
  if (trimmed_key == kSubscriptionOauthMarker) {
    (void)secrets.seal_credential(conn, id, "");
    stored.api_key = std::string(kSubscriptionOauthMarker);
  } else if (is_real_api_key(provider.api_key)) {
    if (auto sealed = secrets.seal_credential(conn, id, provider.api_key); !sealed) {
      return std::unexpected(seal_failed(sealed.error()));
    }
    stored.api_key = std::string(kLocalStoragePlaceholder);
  } else if (!trimmed_key.empty()) {
    // A placeholder sent back keeps the key already held, when there is one.
    std::optional<std::string> held = secrets.local_credential(id);
    if (!held || is_api_key_placeholder(*held)) {
      auto from_vault = secrets.vault_credential(conn, id);
      held = from_vault ? *from_vault : std::nullopt;
    }
    stored.api_key = held && !is_api_key_placeholder(*held) ? std::string(kLocalStoragePlaceholder) : std::string();
  } else {
    // No key: a key sealed earlier must not come back through the vault.
    if (auto removed = secrets.seal_credential(conn, id, ""); !removed) {
      return std::unexpected(seal_failed(removed.error()));
    }
    stored.api_key.clear();
  }
  HADREL_REPOS_TRY(tx, db::DbTransaction::begin(conn));
  if (stored.model_caps.empty()) {
    // A save without capability records keeps the ones the row already has.
    HADREL_REPOS_TRY(row, conn.query_row_cached("SELECT model_caps FROM providers WHERE id = ?",
                                                {db::DbValue::text(id)}));
    if (row) {
      if (auto text = row->get_opt_string(0); text && *text) {
        if (auto parsed = parse_provider_model_caps(**text)) stored.model_caps = std::move(*parsed);
      }
    }
  }
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "INSERT INTO providers (id, name, base_url, api_key, model, is_default, preset_id, models, api_style, "
      "model_caps) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
      "base_url = excluded.base_url, api_key = excluded.api_key, model = excluded.model, is_default = "
      "excluded.is_default, preset_id = excluded.preset_id, models = excluded.models, api_style = "
      "excluded.api_style, model_caps = excluded.model_caps",
      id, stored.name, stored.base_url, stored.api_key, stored.model,
      static_cast<std::int64_t>(stored.is_default ? 1 : 0), stored.preset_id,
      document_json::dump_compact(Json(stored.models)), std::string(types::api_style_text(stored.api_style)),
      model_caps_column_text(stored.model_caps)));
  if (stored.is_default) {
    HADREL_REPOS_CHECK(conn.execute_cached_with("UPDATE providers SET is_default = 0 WHERE id <> ?", id));
    if (name_default) HADREL_REPOS_CHECK(put_setting_value(conn, kDefaultProviderIdKey, id));
  } else if (name_default) {
    HADREL_REPOS_CHECK(
        conn.execute_cached_with("DELETE FROM settings WHERE key = 'defaultProviderId' AND value = ?", id));
  }
  HADREL_REPOS_CHECK(tx.commit());
  return stored;
}

db::DbStatus delete_provider(db::DbConnection& conn, std::string_view id, ProviderSecretStore& secrets,
                             bool require_row) {
  using namespace providers_repo_detail;
  HADREL_REPOS_TRY(tx, db::DbTransaction::begin(conn));
  HADREL_REPOS_TRY(deleted, conn.execute_cached_with("DELETE FROM providers WHERE id = ?", id));
  if (deleted == 0 && require_row) return std::unexpected(db::DbError::message(fmt::format("provider not found: {}", id)));
  HADREL_REPOS_CHECK(
      conn.execute_cached_with("DELETE FROM settings WHERE key = 'defaultProviderId' AND value = ?", id));
  HADREL_REPOS_CHECK(drop_fallback_provider(conn, id));
  HADREL_REPOS_CHECK(drop_provider_assignments(conn, id));
  if (auto removed = secrets.seal_credential(conn, id, ""); !removed) {
    return std::unexpected(seal_failed(removed.error()));
  }
  return tx.commit();
}

nlohmann::ordered_json provider_to_masked_json(const Provider& provider) {
  const MaskedApiKey key = mask_api_key(provider.api_key);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = provider.id;
  out["name"] = provider.name;
  out["baseUrl"] = provider.base_url;
  out["apiKey"] = key.masked;
  out["apiKeyConfigured"] = key.configured;
  out["model"] = provider.model;
  out["isDefault"] = provider.is_default;
  out["presetId"] = provider.preset_id ? nlohmann::ordered_json(*provider.preset_id) : nlohmann::ordered_json(nullptr);
  out["models"] = provider.models;
  out["apiStyle"] = std::string(types::api_style_text(provider.api_style));
  out["modelCaps"] = providers_repo_detail::model_caps_to_json(provider.model_caps);
  return out;
}

}  // namespace hadrel::repos
