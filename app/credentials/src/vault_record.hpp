// Decoding of `secret_vault` columns and opening with an explicit key.
// Internal to the credentials library.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <hadrel_credentials/credential_error.hpp>
#include <hadrel_credentials/secret_bytes.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_db/row.hpp>

namespace hadrel::credentials::vault {

// The associated data of row `id`: the format tag followed by the id.
std::string vault_associated_data(std::string_view id);

// A BLOB column's bytes; any other storage class is a column error.
db::DbResult<std::span<const std::uint8_t>> vault_blob_column(const db::DbRow& row, std::size_t position,
                                                              std::string_view name);

// Opens ciphertext+tag of row `id` with `key`; the nonce must be 12 bytes.
TextResult<SecretBytes> vault_open_with_key(const VaultKey& key, std::string_view id,
                                            std::span<const std::uint8_t> nonce,
                                            std::span<const std::uint8_t> ciphertext);

// vault_get of row `id` as text; plaintext that is not UTF-8 is an error.
TextResult<std::optional<std::string>> vault_get_text(db::DbConnection& conn, std::string_view id);

}  // namespace hadrel::credentials::vault
