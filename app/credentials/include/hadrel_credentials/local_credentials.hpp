// Named local credentials (provider API keys and the like) per tenant, their
// vault rows "cred:<name>", and the placeholders that stored configuration
// keeps where a secret used to be.
//
// Thread safety: safe for concurrent use.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <hadrel_credentials/credential_context.hpp>
#include <hadrel_credentials/credential_error.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_types/secret_placeholders.hpp>

namespace hadrel::credentials {

using types::is_secret_placeholder;
using types::is_subscription_oauth_placeholder;
using types::kKeyringPlaceholder;
using types::kLocalStoragePlaceholder;
using types::kSubscriptionOauthPlaceholder;

std::optional<std::string> local_credential_lookup(std::string_view tenant_key, std::string_view name);
std::optional<std::string> local_credential_get(std::string_view name, const CredentialContextPtr& context = {});
TextStatus local_credential_set_for(std::string_view tenant_key, std::string_view name, std::string_view value);
TextStatus local_credential_set(std::string_view name, std::string_view value, const CredentialContextPtr& context = {});
// Batch put that never fails: pairs with a blank name or a placeholder secret
// are skipped, the rest are stored under one holding of the lock (later pairs
// win), merged into what the tenant already holds. Nothing is touched when
// every pair is skipped.
void local_credential_set_many(std::span<const std::pair<std::string, std::string>> pairs,
                               const CredentialContextPtr& context = {});
void local_credential_remove(std::string_view name, const CredentialContextPtr& context = {});

std::string local_credential_vault_id(std::string_view name);
// A blank value removes the row.
TextStatus vault_put_local_credential(db::DbConnection& conn, std::string_view name, std::string_view value);
// None for a blank name or an uninitialised vault.
TextResult<std::optional<std::string>> vault_get_local_credential(db::DbConnection& conn, std::string_view name);

}  // namespace hadrel::credentials
