#include <hadrel_credentials/vault_rows.hpp>

#include <fmt/format.h>

#include <hadrel_credentials/install_key.hpp>
#include <hadrel_credentials/vault_state.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/text.hpp>

#include "aes_gcm.hpp"
#include "vault_record.hpp"

namespace hadrel::credentials::vault {

namespace vault_rows_detail {

constexpr std::string_view kUpsertSql =
    "INSERT INTO secret_vault (id, kind, ciphertext, nonce, key_version, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, ciphertext = excluded.ciphertext, "
    "nonce = excluded.nonce, key_version = excluded.key_version, updated_at = excluded.updated_at";
constexpr std::string_view kSelectOneSql =
    "SELECT kind, ciphertext, nonce, key_version FROM secret_vault WHERE id = ?1";
constexpr std::string_view kDeleteSql = "DELETE FROM secret_vault WHERE id = ?1";
constexpr std::string_view kLegacyRowsSql = "SELECT EXISTS(SELECT 1 FROM secret_vault WHERE key_version != ?1)";
constexpr std::string_view kTableExistsSql =
    "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'secret_vault')";
constexpr std::string_view kAllRowsSql = "SELECT id, ciphertext, nonce FROM secret_vault ORDER BY id";

std::string_view storage_class_name(db::DbValueKind kind) {
  switch (kind) {
    case db::DbValueKind::Null: return "Null";
    case db::DbValueKind::Integer: return "Integer";
    case db::DbValueKind::Real: return "Real";
    case db::DbValueKind::Text: return "Text";
    case db::DbValueKind::Blob: return "Blob";
  }
  return "Unknown";
}

db::DbResult<bool> query_flag(db::DbConnection& conn, std::string_view sql, db::DbParams params) {
  auto row = conn.query_row(sql, std::move(params));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(db::DbError::not_found());
  auto value = (*row)->get_i64(0);
  if (!value) return std::unexpected(std::move(value.error()));
  return *value != 0;
}

}  // namespace vault_rows_detail

std::string vault_associated_data(std::string_view id) { return fmt::format("{}{}", kVaultAadTag, id); }

db::DbResult<std::span<const std::uint8_t>> vault_blob_column(const db::DbRow& row, std::size_t position,
                                                              std::string_view name) {
  if (position >= row.size()) {
    return std::unexpected(db::DbError::message(fmt::format("column index {} out of bounds (len={})", position, row.size())));
  }
  const db::DbValue& value = row.values()[position];
  if (value.kind() != db::DbValueKind::Blob) {
    return std::unexpected(db::DbError::message(fmt::format(
        "Invalid column type {} at index: {}, name: {}", vault_rows_detail::storage_class_name(value.kind()), position, name)));
  }
  return std::span<const std::uint8_t>(value.as_blob());
}

TextResult<SecretBytes> vault_open_with_key(const VaultKey& key, std::string_view id,
                                            std::span<const std::uint8_t> nonce,
                                            std::span<const std::uint8_t> ciphertext) {
  if (nonce.size() != kVaultNonceBytes) return std::unexpected(std::string(kVaultNonceInvalid));
  auto plain = aes_gcm::open(key.bytes, nonce.first<aes_gcm::kNonceBytes>(), vault_associated_data(id), ciphertext);
  if (!plain) return std::unexpected(std::string(kVaultDecryptFailed));
  return std::move(*plain);
}

TextResult<SecretBytes> vault_open_record(std::string_view id, std::int64_t key_version,
                                          std::span<const std::uint8_t> nonce,
                                          std::span<const std::uint8_t> ciphertext) {
  if (key_version != kVaultKeyVersion) {
    return std::unexpected(fmt::format("不支持的 vault key_version: {}", key_version));
  }
  if (nonce.size() != kVaultNonceBytes) return std::unexpected(std::string(kVaultNonceInvalid));
  auto key = vault_key();
  if (!key) return std::unexpected(std::move(key.error()));
  return vault_open_with_key(*key, id, nonce, ciphertext);
}

TextStatus vault_put(db::DbConnection& conn, std::string_view id, std::string_view kind, std::string_view plaintext) {
  using namespace vault_rows_detail;
  VaultUseHold hold;
  if (auto format = vault_require_current_format(conn); !format) return std::unexpected(format.error().text());
  if (!vault_is_initialized()) return std::unexpected(std::string(kVaultUninitialized));
  auto key = vault_key();
  if (!key) return std::unexpected(std::move(key.error()));
  std::array<std::uint8_t, kVaultNonceBytes> nonce{};
  if (!aes_gcm::fill_random(nonce)) return std::unexpected(std::string(kVaultEncryptFailed));
  const auto* plain = reinterpret_cast<const std::uint8_t*>(plaintext.data());
  auto sealed = aes_gcm::seal(key->bytes, nonce, vault_associated_data(id), std::span(plain, plaintext.size()));
  if (!sealed) return std::unexpected(std::string(kVaultEncryptFailed));
  auto done = conn.execute_cached_with(kUpsertSql, id, kind, std::move(*sealed),
                                       db::DbBlob(nonce.begin(), nonce.end()), kVaultKeyVersion, util::now_unix_ms());
  if (!done) return std::unexpected(done.error().text());
  return {};
}

TextResult<std::optional<SecretBytes>> vault_get(db::DbConnection& conn, std::string_view id) {
  using namespace vault_rows_detail;
  VaultUseHold hold;
  if (!vault_is_initialized()) return std::unexpected(std::string(kVaultUninitialized));
  auto params = db::db_params(id);
  if (!params) return std::unexpected(params.error().text());
  auto row = conn.query_row_cached(kSelectOneSql, std::move(*params));
  if (!row) return std::unexpected(row.error().text());
  if (!*row) return std::optional<SecretBytes>();
  const db::DbRow& r = **row;
  auto ciphertext = vault_blob_column(r, 1, "ciphertext");
  if (!ciphertext) return std::unexpected(ciphertext.error().text());
  auto nonce = vault_blob_column(r, 2, "nonce");
  if (!nonce) return std::unexpected(nonce.error().text());
  auto version = r.get_i64(3);
  if (!version) return std::unexpected(version.error().text());
  auto plain = vault_open_record(id, *version, *nonce, *ciphertext);
  if (!plain) return std::unexpected(std::move(plain.error()));
  return std::optional<SecretBytes>(std::move(*plain));
}

TextResult<std::optional<std::string>> vault_get_text(db::DbConnection& conn, std::string_view id) {
  auto plain = vault_get(conn, id);
  if (!plain) return std::unexpected(std::move(plain.error()));
  if (!*plain) return std::optional<std::string>();
  if (!util::is_valid_utf8((*plain)->view())) {
    return std::unexpected(std::string("invalid utf-8 sequence in stored plaintext"));
  }
  return std::optional<std::string>(std::string((*plain)->view()));
}

TextStatus vault_delete(db::DbConnection& conn, std::string_view id) {
  using namespace vault_rows_detail;
  VaultUseHold hold;
  if (auto format = vault_require_current_format(conn); !format) return std::unexpected(format.error().text());
  auto done = conn.execute_cached_with(kDeleteSql, id);
  if (!done) return std::unexpected(done.error().text());
  return {};
}

db::DbStatus vault_require_current_format(db::DbConnection& conn) {
  using namespace vault_rows_detail;
  auto legacy = query_flag(conn, kLegacyRowsSql, {db::DbValue::integer(kVaultKeyVersion)});
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  if (*legacy) return std::unexpected(db::DbError::message(kVaultFormatMigrationRequired));
  return {};
}

db::DbStatus vault_verify_store(db::DbConnection& conn, const std::filesystem::path& data_dir) {
  using namespace vault_rows_detail;
  auto exists = query_flag(conn, kTableExistsSql, {});
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return {};
  if (auto format = vault_require_current_format(conn); !format) return format;
  auto rows = conn.query_rows(kAllRowsSql);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return {};
  auto key = read_install_key(data_dir);
  if (!key) return std::unexpected(db::DbError::message(kVaultStorageUnavailable));
  for (const db::DbRow& row : *rows) {
    auto id = row.get_string(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto ciphertext = vault_blob_column(row, 1, "ciphertext");
    if (!ciphertext) return std::unexpected(std::move(ciphertext.error()));
    auto nonce = vault_blob_column(row, 2, "nonce");
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    // The plaintext is wiped when it leaves this scope.
    if (!vault_open_with_key(*key, *id, *nonce, *ciphertext)) {
      return std::unexpected(db::DbError::message(kVaultStorageUnavailable));
    }
  }
  return {};
}

}  // namespace hadrel::credentials::vault
