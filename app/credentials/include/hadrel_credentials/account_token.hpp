// The signed-in account's token per tenant, and its vault row "account:token".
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

std::optional<std::string> account_token_lookup(std::string_view tenant_key);
std::optional<std::string> local_credential_account_token(const CredentialContextPtr& context = {});
TextStatus account_token_set_for(std::string_view tenant_key, std::string_view token);
TextStatus account_token_set(std::string_view token, const CredentialContextPtr& context = {});
void account_token_clear(const CredentialContextPtr& context = {});

// Vault first, then memory; a blank token removes both.
TextStatus vault_put_account_token(db::DbConnection& conn, std::string_view token,
                                   const CredentialContextPtr& context = {});

}  // namespace hadrel::credentials
