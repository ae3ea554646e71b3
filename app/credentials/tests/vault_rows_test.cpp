#include <hadrel_credentials/install_key.hpp>
#include <hadrel_credentials/vault_rows.hpp>
#include <hadrel_credentials/vault_state.hpp>

#include <gtest/gtest.h>

#include "credentials_test_store.hpp"

namespace hadrel::credentials {
namespace {

using credentials_test_store::DataDir;
using credentials_test_store::VaultTest;

struct StoredRow {
  std::string kind;
  db::DbBlob ciphertext;
  db::DbBlob nonce;
  std::int64_t key_version = 0;
  std::int64_t updated_at = 0;
};

std::optional<StoredRow> stored_row(db::DbConnection& conn, std::string_view id) {
  auto row = conn.query_row("SELECT kind, ciphertext, nonce, key_version, updated_at FROM secret_vault WHERE id = ?1",
                            {db::DbValue::text(std::string(id))});
  EXPECT_TRUE(row) << row.error().text();
  if (!row || !*row) return std::nullopt;
  const auto& v = (*row)->values();
  return StoredRow{v[0].as_text(), v[1].as_blob(), v[2].as_blob(), v[3].as_integer(), v[4].as_integer()};
}

std::string get_text(db::DbConnection& conn, std::string_view id) {
  auto got = vault::vault_get(conn, id);
  EXPECT_TRUE(got) << got.error();
  if (!got || !*got) return "<none>";
  return std::string((*got)->view());
}

std::string get_error(db::DbConnection& conn, std::string_view id) {
  auto got = vault::vault_get(conn, id);
  EXPECT_FALSE(got);
  return got ? std::string() : got.error();
}

using VaultRows = VaultTest;

TEST_F(VaultRows, SealedRowsOpenToTheirPlaintextAndNeverHoldItInClear) {
  init_vault();
  const std::string values[] = {"sk-secret-value", "", std::string("\0bin\xff", 5), "中文密钥"};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const std::string id = fmt::format("cred:p{}", i);
    ASSERT_TRUE(vault::vault_put(conn(), id, "local_credential", values[i]));
    auto row = stored_row(conn(), id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->kind, "local_credential");
    EXPECT_EQ(row->key_version, 2);
    EXPECT_EQ(row->nonce.size(), 12u);
    EXPECT_EQ(row->ciphertext.size(), values[i].size() + 16);
    if (!values[i].empty()) {
      const std::string stored(row->ciphertext.begin(), row->ciphertext.end());
      EXPECT_EQ(stored.find(values[i]), std::string::npos);
    }
    EXPECT_EQ(get_text(conn(), id), values[i]);
  }
  auto missing = vault::vault_get(conn(), "cred:absent");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(VaultRows, SecondPutOfAnIdReplacesTheRowWithAFreshNonce) {
  init_vault();
  ASSERT_TRUE(vault::vault_put(conn(), "account:token", "account_token", "first"));
  auto first = stored_row(conn(), "account:token");
  ASSERT_TRUE(vault::vault_put(conn(), "account:token", "account_token", "second"));
  auto second = stored_row(conn(), "account:token");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_GE(second->updated_at, first->updated_at);
  auto count = conn().query_row("SELECT COUNT(*) FROM secret_vault");
  ASSERT_TRUE(count && *count);
  EXPECT_EQ((*count)->values()[0].as_integer(), 1);
  EXPECT_EQ(get_text(conn(), "account:token"), "second");
}

TEST_F(VaultRows, RowCopiedToAnotherIdDoesNotOpenButAChangedKindDoes) {
  init_vault();
  ASSERT_TRUE(vault::vault_put(conn(), "cred:a", "local_credential", "value-a"));
  ASSERT_TRUE(conn().execute("INSERT INTO secret_vault (id, kind, ciphertext, nonce, key_version, updated_at) "
                             "SELECT 'cred:b', kind, ciphertext, nonce, key_version, updated_at FROM secret_vault "
                             "WHERE id = 'cred:a'"));
  EXPECT_EQ(get_error(conn(), "cred:b"), vault::kVaultDecryptFailed);
  ASSERT_TRUE(conn().execute("UPDATE secret_vault SET kind = 'other' WHERE id = 'cred:a'"));
  EXPECT_EQ(get_text(conn(), "cred:a"), "value-a");
}

TEST_F(VaultRows, RowOfAnotherInstallationKeyIsRefused) {
  init_vault();
  ASSERT_TRUE(vault::vault_put(conn(), "cred:a", "local_credential", "value-a"));
  DataDir other;
  ASSERT_TRUE(vault::init(other.path()));
  EXPECT_EQ(get_error(conn(), "cred:a"), vault::kVaultDecryptFailed);
}

TEST_F(VaultRows, LegacyKeyVersionBlocksWritesVerificationButNotOtherReads) {
  init_vault();
  ASSERT_TRUE(vault::vault_put(conn(), "cred:good", "local_credential", "fine"));
  ASSERT_TRUE(vault::vault_put(conn(), "cred:old", "local_credential", "legacy"));
  ASSERT_TRUE(conn().execute("UPDATE secret_vault SET key_version = 1 WHERE id = 'cred:old'"));

  auto put = vault::vault_put(conn(), "cred:new", "local_credential", "x");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), vault::kVaultFormatMigrationRequired);
  auto removed = vault::vault_delete(conn(), "cred:good");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), vault::kVaultFormatMigrationRequired);
  auto verified = vault::vault_verify_store(conn(), data_dir());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().text(), vault::kVaultFormatMigrationRequired);
  auto format = vault::vault_require_current_format(conn());
  ASSERT_FALSE(format);
  EXPECT_EQ(format.error().kind(), db::DbErrorKind::Message);

  EXPECT_EQ(get_text(conn(), "cred:good"), "fine");
  EXPECT_EQ(get_error(conn(), "cred:old"), "不支持的 vault key_version: 1");
}

TEST_F(VaultRows, NonceOfElevenBytesIsRefused) {
  init_vault();
  ASSERT_TRUE(vault::vault_put(conn(), "cred:a", "local_credential", "value"));
  ASSERT_TRUE(conn().execute("UPDATE secret_vault SET nonce = substr(nonce, 1, 11) WHERE id = 'cred:a'"));
  EXPECT_EQ(get_error(conn(), "cred:a"), vault::kVaultNonceInvalid);
  auto verified = vault::vault_verify_store(conn(), data_dir());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().text(), vault::kVaultStorageUnavailable);
}

TEST_F(VaultRows, ColumnOfTheWrongTypeIsReportedNotOpened) {
  init_vault();
  ASSERT_TRUE(vault::vault_put(conn(), "cred:a", "local_credential", "value"));
  ASSERT_TRUE(conn().execute("UPDATE secret_vault SET ciphertext = 'text' WHERE id = 'cred:a'"));
  EXPECT_NE(get_error(conn(), "cred:a").find("ciphertext"), std::string::npos);
}

TEST_F(VaultRows, UninitialisedVaultRefusesReadsAndWritesButDeletes) {
  EXPECT_EQ(get_error(conn(), "cred:a"), vault::kVaultUninitialized);
  auto put = vault::vault_put(conn(), "cred:a", "local_credential", "v");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), vault::kVaultUninitialized);
  EXPECT_TRUE(vault::vault_delete(conn(), "cred:a"));
  auto key = vault::vault_key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), vault::kVaultKeyUninitialized);
}

TEST_F(VaultRows, DeleteRemovesTheRowAndAMissingIdIsFine) {
  init_vault();
  ASSERT_TRUE(vault::vault_put(conn(), "cred:a", "local_credential", "v"));
  EXPECT_TRUE(vault::vault_delete(conn(), "cred:a"));
  EXPECT_FALSE(stored_row(conn(), "cred:a"));
  EXPECT_TRUE(vault::vault_delete(conn(), "cred:a"));
}

TEST_F(VaultRows, VerificationNeedsTheKeyFileOnlyWhenRowsExist) {
  // No rows, no key file: nothing to check.
  EXPECT_FALSE(std::filesystem::exists(vault::install_key_path(data_dir())));
  EXPECT_TRUE(vault::vault_verify_store(conn(), data_dir()));

  init_vault();
  ASSERT_TRUE(vault::vault_put(conn(), "cred:a", "local_credential", "v"));
  ASSERT_TRUE(vault::vault_put(conn(), "cred:b", "local_credential", "w"));
  EXPECT_TRUE(vault::vault_verify_store(conn(), data_dir()));

  std::filesystem::remove(vault::install_key_path(data_dir()));
  auto verified = vault::vault_verify_store(conn(), data_dir());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().text(), vault::kVaultStorageUnavailable);
}

TEST_F(VaultRows, VerificationFailsOnARowOfAnotherKey) {
  init_vault();
  ASSERT_TRUE(vault::vault_put(conn(), "cred:a", "local_credential", "v"));
  DataDir other;
  auto verified = vault::vault_verify_store(conn(), other.path());
  ASSERT_FALSE(verified);  // the other directory has no key file
  ASSERT_TRUE(vault::init(other.path()));
  verified = vault::vault_verify_store(conn(), other.path());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().text(), vault::kVaultStorageUnavailable);
}

TEST_F(VaultRows, VerificationOfAStoreWithoutTheTableSucceeds) {
  auto memory = db::open_memory_connection();
  ASSERT_TRUE(memory);
  EXPECT_TRUE(vault::vault_verify_store(*memory, data_dir()));
}

}  // namespace
}  // namespace hadrel::credentials
