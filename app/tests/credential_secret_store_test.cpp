#include <hadrel_lib/host/credential_secret_store.hpp>

#include <gtest/gtest.h>

#include <hadrel_credentials/vault_state.hpp>

#include "../../components/hadrel-repos/tests/repos_test_store.hpp"

namespace hadrel::app {
namespace credential_secret_store_test {

class CredentialSecretStoreTest : public repos::repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    ASSERT_TRUE(credentials::vault::init(dir_));
  }
  void TearDown() override {
    credentials::vault::vault_restore(std::nullopt);
    MigratedStore::TearDown();
  }
};

TEST_F(CredentialSecretStoreTest, SealedKeysAreReadableAndNeverStoredInClear) {
  CredentialSecretStore store;
  ASSERT_TRUE(store.seal_credential(conn(), " openai ", "sk-secret-value"));
  EXPECT_EQ(store.local_credential("openai"), "sk-secret-value");
  EXPECT_EQ(store.vault_credential(conn(), "openai").value(), "sk-secret-value");
  auto row = conn().query_row("SELECT count(*) FROM secret_vault WHERE instr(CAST(ciphertext AS TEXT), 'sk-secret') > 0");
  EXPECT_EQ((*row)->get_i64(0).value(), 0);

  ASSERT_TRUE(store.seal_credential(conn(), "openai", "  "));
  EXPECT_FALSE(store.local_credential("openai"));
  EXPECT_FALSE(store.vault_credential(conn(), "openai").value());
}

}  // namespace credential_secret_store_test
}  // namespace hadrel::app
