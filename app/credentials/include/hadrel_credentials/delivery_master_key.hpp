// The IM delivery master key: one 256-bit key per tenant, kept as standard
// Base64 without padding (43 characters), cached per tenant and sealed in the
// vault under "im:delivery_master_key".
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

inline constexpr std::string_view kDeliveryMasterKeyVaultId = "im:delivery_master_key";

// Trims, drops trailing "=", decodes (no padding allowed), requires 32 bytes
// and re-encodes without padding.
TextResult<std::string> normalize_delivery_master_key(std::string_view text);

TextStatus delivery_master_key_set_for(std::string_view tenant_key, std::string_view text);
TextStatus delivery_master_key_set(std::string_view text, const CredentialContextPtr& context = {});
// With a text as delivery_master_key_set; without, removes the tenant's key.
TextStatus delivery_master_key_replace(const std::optional<std::string>& text, const CredentialContextPtr& context = {});
std::optional<std::string> delivery_master_key_lookup(std::string_view tenant_key);
std::optional<std::string> delivery_master_key_get(const CredentialContextPtr& context = {});

// A blank text removes the vault row.
TextStatus vault_put_delivery_master_key(db::DbConnection& conn, std::string_view text);
TextResult<std::optional<std::string>> vault_get_delivery_master_key(db::DbConnection& conn);
TextResult<std::string> require_delivery_key_read_back(const std::optional<std::string>& text);

}  // namespace hadrel::credentials
