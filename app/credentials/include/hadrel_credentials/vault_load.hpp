// Filling the in-memory credential stores from the vault, and emptying them
// for a tenant whose credential context is gone.
#pragma once

#include <optional>
#include <string>

#include <hadrel_credentials/credential_context.hpp>
#include <hadrel_credentials/credential_error.hpp>
#include <hadrel_db/connection.hpp>

namespace hadrel::credentials {

// Opens every vault row and puts each secret into the store of its kind: for
// `tenant_key` when given, else for the current tenant (then the host
// identity takes the remembered user id too). Rows that do not open are
// reported on standard error (ids and error texts only) and skipped.
// Blocking: runs SQL on the calling thread.
TextStatus load_vault_into_stores(db::DbConnection& conn, const std::optional<std::string>& tenant_key,
                                  const CredentialContextPtr& context = {});

// Points the vault at the context's data directory under the switch lock,
// loads that directory's main store into the tenant's stores and restores the
// vault. Blocking.
TextStatus load_tenant_vault(const CredentialContext& context);

// Removes the tenant's entries from every store and its registry entry while
// the registry still refers to this context. Run by the context's deleter.
void release_tenant_context(const CredentialContext& context) noexcept;

}  // namespace hadrel::credentials
