// Sealed rows of the `secret_vault` table: AES-256-GCM under the installation
// key, a fresh nonce per write, the row's id bound as associated data so a
// ciphertext only opens under its own id.
//
// Blocking: runs SQL on the calling thread. Safe for concurrent use with
// distinct connections.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <hadrel_credentials/credential_error.hpp>
#include <hadrel_credentials/secret_bytes.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>

namespace hadrel::credentials::vault {

inline constexpr std::int64_t kVaultKeyVersion = 2;
// Associated-data prefix of key version 2; the row's id follows it.
inline constexpr std::string_view kVaultAadTag = "tolvane-vault-v2:";
inline constexpr std::size_t kVaultNonceBytes = 12;

inline constexpr const char* kVaultFormatMigrationRequired = "TOLVANE_VAULT_FORMAT_MIGRATION_REQUIRED";
inline constexpr const char* kVaultStorageUnavailable = "TOLVANE_VAULT_STORAGE_UNAVAILABLE";
inline constexpr const char* kVaultEncryptFailed = "AES-GCM 加密失败";
inline constexpr const char* kVaultDecryptFailed = "AES-GCM 解密失败（install.key 不匹配或密文损坏）";
inline constexpr const char* kVaultNonceInvalid = "vault nonce 长度无效";

// Seals `plaintext` and inserts or replaces the row `id`.
TextStatus vault_put(db::DbConnection& conn, std::string_view id, std::string_view kind, std::string_view plaintext);
// The opened plaintext of row `id`, or none when there is no such row.
TextResult<std::optional<SecretBytes>> vault_get(db::DbConnection& conn, std::string_view id);
// Removes row `id` if present; needs no key.
TextStatus vault_delete(db::DbConnection& conn, std::string_view id);

// Fails with kVaultFormatMigrationRequired when any row has another key version.
db::DbStatus vault_require_current_format(db::DbConnection& conn);
// Start-up check that every row opens with the key file of `data_dir`; a store
// without rows needs no key file. Failures are kVaultStorageUnavailable.
db::DbStatus vault_verify_store(db::DbConnection& conn, const std::filesystem::path& data_dir);

// Opens one stored record with the installed key: the key version must be 2,
// the nonce 12 bytes, and the tag must verify under `id`.
TextResult<SecretBytes> vault_open_record(std::string_view id, std::int64_t key_version,
                                          std::span<const std::uint8_t> nonce,
                                          std::span<const std::uint8_t> ciphertext);

}  // namespace hadrel::credentials::vault
