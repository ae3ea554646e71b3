// IM account secrets: the SecretRef that a channel account record keeps in
// place of its secret, the per-tenant in-memory store of the secrets and their
// sealed copies in the vault (rows "im:secret:<SecretRef>").
//
// Thread safety: safe for concurrent use; the store's mutex is held only for
// single map operations, never across a vault call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <hadrel_credentials/credential_context.hpp>
#include <hadrel_credentials/credential_error.hpp>
#include <hadrel_db/connection.hpp>

namespace hadrel::credentials {

inline constexpr std::string_view kImSecretRefPrefix = "local-storage:im:v1:";
inline constexpr std::size_t kImSecretRefLength = 84;
inline constexpr std::string_view kImSecretVaultPrefix = "im:secret:";

// "local-storage:im:v1:" + the lower-case hex SHA-256 of the trimmed ids.
TextResult<std::string> im_secret_ref_for(std::string_view connector_id, std::string_view account_id);
// True when the trimmed text begins with "local-storage:im:v1:".
bool is_local_storage_secret_ref(std::string_view text);
// Validates the untrimmed text; the same text back.
TextResult<std::string> parse_im_secret_ref(std::string_view text);

// The secret of `secret_ref` for a tenant; none for a non-local reference.
TextResult<std::optional<std::string>> im_secret_lookup(std::string_view tenant_key, std::string_view secret_ref);
TextResult<std::optional<std::string>> im_secret_get(std::string_view secret_ref, const CredentialContextPtr& context = {});
TextStatus im_secret_forget(std::string_view secret_ref, const CredentialContextPtr& context = {});

using ImSecretPairs = std::vector<std::pair<std::string, std::string>>;  // (SecretRef, secret)
// Stores every pair with a non-empty secret, or none of them when any
// reference is invalid.
TextStatus hydrate_im_secrets_for(std::string_view tenant_key, const ImSecretPairs& pairs);
TextStatus hydrate_im_secrets(const ImSecretPairs& pairs, const CredentialContextPtr& context = {});

// Vault copies. An empty secret removes the row.
TextStatus vault_put_im_secret(db::DbConnection& conn, std::string_view secret_ref, std::string_view secret);
TextResult<std::optional<std::string>> vault_get_im_secret(db::DbConnection& conn, std::string_view secret_ref);
// Vault first, then the current tenant's memory; the new SecretRef.
TextResult<std::string> store_im_secret(db::DbConnection& conn, std::string_view connector_id,
                                        std::string_view account_id, std::string_view secret,
                                        const CredentialContextPtr& context = {});
// Removes the vault row and the current tenant's entry of the trimmed reference.
TextStatus delete_im_secret(db::DbConnection& conn, std::string_view secret_ref,
                            const CredentialContextPtr& context = {});

}  // namespace hadrel::credentials
