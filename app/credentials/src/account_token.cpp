#include <hadrel_credentials/account_token.hpp>

#include <hadrel_credentials/tenant_key.hpp>
#include <hadrel_credentials/vault_rows.hpp>
#include <hadrel_credentials/vault_state.hpp>
#include <hadrel_util/text.hpp>

#include "tenant_stores.hpp"

namespace hadrel::credentials {

namespace account_token_detail {
constexpr std::string_view kAccountTokenVaultId = "account:token";
}  // namespace account_token_detail

TenantStore<std::string>& account_token_store() {
  static TenantStore<std::string> store;
  return store;
}

std::optional<std::string> account_token_lookup(std::string_view tenant_key) {
  return account_token_store().with([&](auto& map) -> std::optional<std::string> {
    auto it = map.find(tenant_key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<std::string> local_credential_account_token(const CredentialContextPtr& context) {
  return account_token_lookup(current_tenant_key(context));
}

TextStatus account_token_set_for(std::string_view tenant_key, std::string_view token) {
  const std::string_view trimmed = util::trim_unicode(token);
  if (trimmed.empty()) return std::unexpected(std::string("账号 token 不能为空"));
  account_token_store().with([&](auto& map) {
    auto& slot = map[std::string(tenant_key)];
    wipe_string(slot);
    slot = std::string(trimmed);
  });
  return {};
}

TextStatus account_token_set(std::string_view token, const CredentialContextPtr& context) {
  return account_token_set_for(current_tenant_key(context), token);
}

void account_token_clear(const CredentialContextPtr& context) {
  account_token_store().remove_tenant(current_tenant_key(context));
}

TextStatus vault_put_account_token(db::DbConnection& conn, std::string_view token,
                                   const CredentialContextPtr& context) {
  using account_token_detail::kAccountTokenVaultId;
  const std::string_view trimmed = util::trim_unicode(token);
  // One hold across the vault write and the memory update, so both belong to
  // the same vault directory.
  vault::VaultUseHold hold;
  if (!trimmed.empty()) {
    if (auto put = vault::vault_put(conn, kAccountTokenVaultId, "account_token", trimmed); !put) return put;
    return account_token_set(trimmed, context);
  }
  if (auto removed = vault::vault_delete(conn, kAccountTokenVaultId); !removed) return removed;
  account_token_clear(context);
  return {};
}

}  // namespace hadrel::credentials
