#include <hadrel_credentials/im_secrets.hpp>
#include <hadrel_credentials/tenant_key.hpp>
#include <hadrel_credentials/vault_rows.hpp>

#include <gtest/gtest.h>

#include "credentials_test_store.hpp"

namespace hadrel::credentials {
namespace {

using credentials_test_store::VaultTest;

const std::string kTelegramRef =
    "local-storage:im:v1:d481fc1412ddfbae80bdc23ac4474d4a4a43e6a46941ff9b40e48d90a07031ba";

std::string ref_with_digest_char(char c) { return std::string(kImSecretRefPrefix) + std::string(64, c); }

std::string unique_tenant() { return "tenant:" + util::generate_nanoid(10); }

TEST(ImSecretRef, DigestCoversTheLengthPrefixedTrimmedIds) {
  auto ref = im_secret_ref_for("telegram", "42");
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, kTelegramRef);
  EXPECT_EQ(ref->size(), 84u);
  auto padded = im_secret_ref_for("  telegram ", "\t42 ");
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, *ref);
  // Field boundaries matter: moving a character across them changes the digest.
  EXPECT_NE(*im_secret_ref_for("telegram4", "2"), *ref);
}

TEST(ImSecretRef, BlankIdsAreRefusedByName) {
  EXPECT_EQ(im_secret_ref_for(" ", "42").error(), "connectorId 不能为空");
  EXPECT_EQ(im_secret_ref_for("telegram", "").error(), "accountId 不能为空");
}

TEST(ImSecretRef, GrammarTable) {
  struct Case {
    std::string text;
    std::optional<std::string> error;  // none: accepted
  };
  const Case cases[] = {
      {kTelegramRef, std::nullopt},
      {ref_with_digest_char('A'), std::nullopt},
      {ref_with_digest_char('f'), std::nullopt},
      {kTelegramRef.substr(0, 83), "无效的 IM SecretRef 摘要"},
      {kTelegramRef + "0", "无效的 IM SecretRef 摘要"},
      {ref_with_digest_char('g'), "无效的 IM SecretRef 摘要"},
      {"local-storage:im:v2:" + kTelegramRef.substr(20), "无效的 IM SecretRef 前缀"},
      {"local-storage:im:v", "无效的 IM SecretRef 前缀"},
      {" " + kTelegramRef, "无效的 IM SecretRef 前缀"},
      {"keychain:abc", "无效的 IM SecretRef 前缀"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_im_secret_ref(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), *c.error);
    } else {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, c.text);
    }
  }
  EXPECT_TRUE(is_local_storage_secret_ref("  " + kTelegramRef));
  EXPECT_TRUE(is_local_storage_secret_ref("local-storage:im:v1:short"));
  EXPECT_FALSE(is_local_storage_secret_ref("keychain:local-storage:im:v1:"));
  EXPECT_FALSE(is_local_storage_secret_ref("other"));
}

TEST(ImSecretStore, LookupSkipsForeignReferencesAndReportsBrokenLocalOnes) {
  const std::string tenant = unique_tenant();
  auto keychain = im_secret_lookup(tenant, "keychain:telegram/42");
  ASSERT_TRUE(keychain);
  EXPECT_FALSE(*keychain);
  auto broken = im_secret_lookup(tenant, "local-storage:im:v1:xyz");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "无效的 IM SecretRef 摘要");
  auto absent = im_secret_lookup(tenant, kTelegramRef);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST(ImSecretStore, HydrationIsAllOrNothingAndSkipsEmptySecrets) {
  const std::string tenant = unique_tenant();
  const std::string a = *im_secret_ref_for("c", "a");
  const std::string b = *im_secret_ref_for("c", "b");
  auto failed = hydrate_im_secrets_for(tenant, {{a, "sa"}, {b, "sb"}, {"keychain:x", "sx"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "无法 hydrate 无效 SecretRef：keychain:x");
  EXPECT_FALSE(*im_secret_lookup(tenant, a));
  auto bad_digest = hydrate_im_secrets_for(tenant, {{a, "sa"}, {"local-storage:im:v1:zz", "s"}});
  ASSERT_FALSE(bad_digest);
  EXPECT_EQ(bad_digest.error(), "无效的 IM SecretRef 摘要");

  // An empty secret is dropped before the checks, whatever its reference.
  ASSERT_TRUE(hydrate_im_secrets_for(tenant, {{a, "sa"}, {"keychain:x", ""}, {b, ""}}));
  EXPECT_EQ(*im_secret_lookup(tenant, a), "sa");
  EXPECT_FALSE(*im_secret_lookup(tenant, b));
  ASSERT_TRUE(hydrate_im_secrets_for(tenant, {{a, "replaced"}}));
  EXPECT_EQ(*im_secret_lookup(tenant, a), "replaced");
  EXPECT_FALSE(*im_secret_lookup(unique_tenant(), a));
}

TEST(ImSecretStore, ForgetRemovesOnlyTheCurrentTenantsEntry) {
  auto context = std::make_shared<const CredentialContext>(CredentialContext{"f1", "/d", unique_tenant()});
  const std::string other = unique_tenant();
  ASSERT_TRUE(hydrate_im_secrets({{kTelegramRef, "s"}}, context));
  ASSERT_TRUE(hydrate_im_secrets_for(other, {{kTelegramRef, "o"}}));
  EXPECT_EQ(*im_secret_get(kTelegramRef, context), "s");
  ASSERT_TRUE(im_secret_forget(kTelegramRef, context));
  EXPECT_FALSE(*im_secret_get(kTelegramRef, context));
  EXPECT_EQ(*im_secret_lookup(other, kTelegramRef), "o");
  EXPECT_TRUE(im_secret_forget("keychain:x", context));
  EXPECT_EQ(im_secret_forget("local-storage:im:v1:", context).error(), "无效的 IM SecretRef 摘要");
}

using ImSecretVault = VaultTest;

TEST_F(ImSecretVault, StoreSealsThenCachesAndDeleteRemovesBoth) {
  init_vault();
  auto ref = store_im_secret(conn(), "telegram", "42", "bot-token");
  ASSERT_TRUE(ref) << ref.error();
  EXPECT_EQ(*ref, kTelegramRef);
  EXPECT_EQ(*im_secret_get(*ref), "bot-token");
  EXPECT_EQ(*im_secret_lookup(main_tenant_key(), *ref), "bot-token");
  auto sealed = vault_get_im_secret(conn(), "  " + *ref + " ");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, "bot-token");

  // A padded reference deletes the row it names, like the write.
  ASSERT_TRUE(delete_im_secret(conn(), " " + *ref + "\n"));
  EXPECT_FALSE(*vault_get_im_secret(conn(), *ref));
  EXPECT_FALSE(*im_secret_get(*ref));
}

TEST_F(ImSecretVault, StoreRefusesEmptySecretsAndLeavesMemoryAloneOnVaultFailure) {
  EXPECT_EQ(store_im_secret(conn(), "telegram", "42", "").error(), "IM secret 不能为空");
  auto failed = store_im_secret(conn(), "telegram", "43", "s");  // vault not initialised
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "secret vault 未初始化");
  EXPECT_FALSE(*im_secret_get(*im_secret_ref_for("telegram", "43")));
}

TEST_F(ImSecretVault, PutValidatesTheReferenceAndAnEmptySecretRemovesTheRow) {
  init_vault();
  EXPECT_EQ(vault_put_im_secret(conn(), "  ", "s").error(), "secret_ref 不能为空");
  EXPECT_EQ(vault_put_im_secret(conn(), "keychain:x", "s").error(), "无效的 IM SecretRef 前缀");
  ASSERT_TRUE(vault_put_im_secret(conn(), kTelegramRef, "s"));
  EXPECT_EQ(*vault_get_im_secret(conn(), kTelegramRef), "s");
  ASSERT_TRUE(vault_put_im_secret(conn(), kTelegramRef, ""));
  EXPECT_FALSE(*vault_get_im_secret(conn(), kTelegramRef));
  EXPECT_EQ(vault_get_im_secret(conn(), "bad").error(), "无效的 IM SecretRef 前缀");
}

TEST_F(ImSecretVault, NonUtf8PlaintextIsAnError) {
  init_vault();
  ASSERT_TRUE(vault::vault_put(conn(), "im:secret:" + kTelegramRef, "im_secret", "\xff\xfe"));
  EXPECT_FALSE(vault_get_im_secret(conn(), kTelegramRef));
}

}  // namespace
}  // namespace hadrel::credentials
