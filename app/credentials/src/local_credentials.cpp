#include <hadrel_credentials/local_credentials.hpp>

#include <vector>

#include <fmt/format.h>

#include <hadrel_credentials/tenant_key.hpp>
#include <hadrel_credentials/vault_rows.hpp>
#include <hadrel_credentials/vault_state.hpp>
#include <hadrel_util/text.hpp>

#include "tenant_stores.hpp"
#include "vault_record.hpp"

namespace hadrel::credentials {

TenantStore<SecretMap>& local_credential_store() {
  static TenantStore<SecretMap> store;
  return store;
}

std::optional<std::string> local_credential_lookup(std::string_view tenant_key, std::string_view name) {
  return local_credential_store().with([&](auto& map) -> std::optional<std::string> {
    auto tenant = map.find(tenant_key);
    if (tenant == map.end()) return std::nullopt;
    auto entry = tenant->second.find(name);
    if (entry == tenant->second.end()) return std::nullopt;
    return entry->second;
  });
}

std::optional<std::string> local_credential_get(std::string_view name, const CredentialContextPtr& context) {
  return local_credential_lookup(current_tenant_key(context), name);
}

TextStatus local_credential_set_for(std::string_view tenant_key, std::string_view name, std::string_view value) {
  const std::string_view trimmed = util::trim_unicode(name);
  if (trimmed.empty()) return std::unexpected(std::string("Provider ID 不能为空"));
  if (is_secret_placeholder(value)) return std::unexpected(std::string("API Key 不能为空"));
  local_credential_store().with([&](auto& map) {
    auto& slot = map[std::string(tenant_key)][std::string(trimmed)];
    wipe_string(slot);
    slot = std::string(value);
  });
  return {};
}

TextStatus local_credential_set(std::string_view name, std::string_view value, const CredentialContextPtr& context) {
  return local_credential_set_for(current_tenant_key(context), name, value);
}

void local_credential_set_many(std::span<const std::pair<std::string, std::string>> pairs,
                               const CredentialContextPtr& context) {
  const std::string tenant_key = current_tenant_key(context);
  std::vector<std::pair<std::string_view, std::string_view>> accepted;
  for (const auto& [name, secret] : pairs) {
    const std::string_view trimmed = util::trim_unicode(name);
    if (trimmed.empty() || is_secret_placeholder(secret)) continue;
    accepted.emplace_back(trimmed, secret);
  }
  if (accepted.empty()) return;
  std::vector<std::pair<std::string, std::string>> copies(accepted.begin(), accepted.end());
  local_credential_store().with([&](auto& map) {
    auto tenant = map.find(tenant_key);
    if (tenant == map.end()) tenant = map.emplace(tenant_key, SecretMap{}).first;
    for (auto& [name, secret] : copies) {
      auto& slot = tenant->second[std::move(name)];
      wipe_string(slot);
      slot = std::move(secret);
    }
  });
}

void local_credential_remove(std::string_view name, const CredentialContextPtr& context) {
  const std::string tenant_key = current_tenant_key(context);
  local_credential_store().with([&](auto& map) {
    auto tenant = map.find(tenant_key);
    if (tenant == map.end()) return;
    auto entry = tenant->second.find(name);
    if (entry == tenant->second.end()) return;
    wipe_string(entry->second);
    tenant->second.erase(entry);
  });
}

std::string local_credential_vault_id(std::string_view name) {
  return fmt::format("cred:{}", util::trim_unicode(name));
}

TextStatus vault_put_local_credential(db::DbConnection& conn, std::string_view name, std::string_view value) {
  if (util::is_blank(name)) return std::unexpected(std::string("credential id 不能为空"));
  const std::string id = local_credential_vault_id(name);
  if (util::is_blank(value)) return vault::vault_delete(conn, id);
  return vault::vault_put(conn, id, "local_credential", value);
}

TextResult<std::optional<std::string>> vault_get_local_credential(db::DbConnection& conn, std::string_view name) {
  if (util::is_blank(name)) return std::optional<std::string>();
  if (!vault::vault_is_initialized()) return std::optional<std::string>();
  return vault::vault_get_text(conn, local_credential_vault_id(name));
}

}  // namespace hadrel::credentials
