// Named local credentials (provider API keys and the like) per tenant, their
// vault rows "cred:<name>", and the placeholders that stored configuration
// keeps where a secret used to be.
//
// Thread safety: safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <hadrel_credentials/credential_context.hpp>
#include <hadrel_credentials/credential_error.hpp>
#include <hadrel_db/connection.hpp>

namespace hadrel::credentials {

inline constexpr std::string_view kKeyringPlaceholder = "__KEYRING__";
inline constexpr std::string_view kLocalStoragePlaceholder = "__LOCAL_STORAGE__";
inline constexpr std::string_view kSubscriptionOauthPlaceholder = "__SUBSCRIPTION_OAUTH__";

// Blank, or exactly one of the three placeholders once trimmed.
bool is_secret_placeholder(std::string_view text);
bool is_subscription_oauth_placeholder(std::string_view text);

std::optional<std::string> local_credential_lookup(std::string_view tenant_key, std::string_view name);
std::optional<std::string> local_credential_get(std::string_view name, const CredentialContextPtr& context = {});
TextStatus local_credential_set_for(std::string_view tenant_key, std::string_view name, std::string_view value);
TextStatus local_credential_set(std::string_view name, std::string_view value, const CredentialContextPtr& context = {});
void local_credential_remove(std::string_view name, const CredentialContextPtr& context = {});

std::string local_credential_vault_id(std::string_view name);
// A blank value removes the row.
TextStatus vault_put_local_credential(db::DbConnection& conn, std::string_view name, std::string_view value);
// None for a blank name or an uninitialised vault.
TextResult<std::optional<std::string>> vault_get_local_credential(db::DbConnection& conn, std::string_view name);

}  // namespace hadrel::credentials
