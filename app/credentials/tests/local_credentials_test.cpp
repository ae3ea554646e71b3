#include <hadrel_credentials/account_token.hpp>
#include <hadrel_credentials/context_lookup.hpp>
#include <hadrel_credentials/im_secrets.hpp>
#include <hadrel_credentials/local_credentials.hpp>
#include <hadrel_credentials/vault_rows.hpp>

#include <gtest/gtest.h>

#include "credentials_test_store.hpp"
#include "../src/tenant_stores.hpp"

namespace hadrel::credentials {
namespace {

using credentials_test_store::scratch_context;
using credentials_test_store::VaultTest;

TEST(SecretPlaceholders, Table) {
  struct Case {
    std::string text;
    bool placeholder;
    bool oauth;
  };
  const Case cases[] = {
      {"", true, false},
      {"  ", true, false},
      {"__KEYRING__", true, false},
      {" __LOCAL_STORAGE__\n", true, false},
      {"__SUBSCRIPTION_OAUTH__", true, true},
      {" __SUBSCRIPTION_OAUTH__ ", true, true},
      {"__keyring__", false, false},
      {"sk-123", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_secret_placeholder(c.text), c.placeholder);
    EXPECT_EQ(is_subscription_oauth_placeholder(c.text), c.oauth);
  }
}

TEST(LocalCredentialStore, NamesAreStoredTrimmedAndLookedUpExactly) {
  auto context = scratch_context();
  ASSERT_TRUE(local_credential_set("  openai ", " sk-1 ", context));
  EXPECT_EQ(local_credential_get("openai", context), " sk-1 ");
  EXPECT_FALSE(local_credential_get("  openai ", context));
  EXPECT_FALSE(local_credential_get("openai"));  // another tenant
  local_credential_remove("openai", context);
  EXPECT_FALSE(local_credential_get("openai", context));
  local_credential_remove("never-set", context);
}

TEST(LocalCredentialStore, RefusesBlankNamesAndPlaceholderValues) {
  auto context = scratch_context();
  EXPECT_EQ(local_credential_set(" ", "v", context).error(), "Provider ID 不能为空");
  EXPECT_EQ(local_credential_set("p", "  __KEYRING__ ", context).error(), "API Key 不能为空");
  EXPECT_EQ(local_credential_set("p", "", context).error(), "API Key 不能为空");
  EXPECT_FALSE(local_credential_get("p", context));
}

TEST(LocalCredentialStore, BatchPutSkipsUnusablePairsAndMergesTheRest) {
  auto context = scratch_context();
  ASSERT_TRUE(local_credential_set("kept", "old", context));
  ASSERT_TRUE(local_credential_set("marker", "real", context));
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {" openai ", " sk-1 "},           // name trimmed, secret kept as it is
      {"  ", "sk-blank-name"},          // skipped
      {"ring", " __KEYRING__ "},        // placeholder: skipped
      {"lower", "__keyring__"},         // not a placeholder
      {"marker", "__LOCAL_STORAGE__"},  // never clears a stored secret
      {"dup", "first"},
      {"dup", "second"},
  };
  local_credential_set_many(pairs, context);
  EXPECT_EQ(local_credential_get("openai", context), " sk-1 ");
  EXPECT_FALSE(local_credential_get(" openai ", context));
  EXPECT_FALSE(local_credential_get("ring", context));
  EXPECT_EQ(local_credential_get("lower", context), "__keyring__");
  EXPECT_EQ(local_credential_get("marker", context), "real");
  EXPECT_EQ(local_credential_get("dup", context), "second");
  EXPECT_EQ(local_credential_get("kept", context), "old");
  EXPECT_FALSE(local_credential_get("openai", scratch_context()));  // another tenant
}

TEST(LocalCredentialStore, AnAllSkippedBatchCreatesNoTenantMap) {
  auto context = scratch_context();
  const std::vector<std::pair<std::string, std::string>> pairs = {{"", "x"}, {"p", "  "}};
  local_credential_set_many(pairs, context);
  local_credential_set_many({}, context);
  const bool has_tenant = local_credential_store().with(
      [&](auto& map) { return map.contains(context->tenant_key); });
  EXPECT_FALSE(has_tenant);
}

TEST(AccountTokenStore, TrimmedPerTenantAndCleared) {
  auto context = scratch_context();
  EXPECT_EQ(account_token_set("  ", context).error(), "账号 token 不能为空");
  ASSERT_TRUE(account_token_set(" tok ", context));
  EXPECT_EQ(local_credential_account_token(context), "tok");
  EXPECT_EQ(account_token_lookup(context->tenant_key), "tok");
  account_token_clear(context);
  EXPECT_FALSE(local_credential_account_token(context));
}

TEST(ContextLookup, ReadsTheContextsTenantAndCodesCacheErrors) {
  auto context = scratch_context();
  ASSERT_TRUE(account_token_set_for(context->tenant_key, "tok"));
  ASSERT_TRUE(local_credential_set_for(context->tenant_key, "p", "v"));
  const std::string ref = *im_secret_ref_for("c", "a");
  ASSERT_TRUE(hydrate_im_secrets_for(context->tenant_key, {{ref, "s"}}));
  const ContextCredentialLookup lookup(context);
  EXPECT_EQ(*lookup.lookup_account_token(), "tok");
  EXPECT_EQ(*lookup.lookup_local_credential("p"), "v");
  EXPECT_EQ(*lookup.lookup_im_secret(ref), "s");
  EXPECT_FALSE(*lookup.lookup_im_secret("keychain:x"));
  auto bad = lookup.lookup_im_secret("local-storage:im:v1:zz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (CredentialError{"无效的 IM SecretRef 摘要", "CREDENTIAL_CACHE"}));
}

using LocalCredentialVault = VaultTest;

TEST_F(LocalCredentialVault, VaultRowsUseTheTrimmedNameAndOnlyABlankValueDeletes) {
  init_vault();
  EXPECT_EQ(local_credential_vault_id("  openai "), "cred:openai");
  EXPECT_EQ(vault_put_local_credential(conn(), " ", "v").error(), "credential id 不能为空");
  ASSERT_TRUE(vault_put_local_credential(conn(), " openai ", " __KEYRING__ "));
  EXPECT_EQ(*vault_get_local_credential(conn(), "openai"), " __KEYRING__ ");
  ASSERT_TRUE(vault_put_local_credential(conn(), "openai", "sk-2"));
  EXPECT_EQ(*vault_get_local_credential(conn(), " openai"), "sk-2");
  ASSERT_TRUE(vault_put_local_credential(conn(), "openai", "  "));
  EXPECT_FALSE(*vault_get_local_credential(conn(), "openai"));
  EXPECT_FALSE(*vault_get_local_credential(conn(), "  "));
}

TEST_F(LocalCredentialVault, ReadBeforeInitIsNothingNotAnError) {
  auto got = vault_get_local_credential(conn(), "openai");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(LocalCredentialVault, AccountTokenGoesToTheVaultThenToMemory) {
  auto context = scratch_context();
  auto refused = vault_put_account_token(conn(), "tok", context);  // vault not initialised
  ASSERT_FALSE(refused);
  EXPECT_FALSE(local_credential_account_token(context));

  init_vault();
  ASSERT_TRUE(vault_put_account_token(conn(), "  tok  ", context));
  EXPECT_EQ(local_credential_account_token(context), "tok");
  auto sealed = vault::vault_get(conn(), "account:token");
  ASSERT_TRUE(sealed && *sealed);
  EXPECT_EQ((*sealed)->view(), "tok");

  ASSERT_TRUE(vault_put_account_token(conn(), " ", context));
  EXPECT_FALSE(local_credential_account_token(context));
  EXPECT_FALSE(*vault::vault_get(conn(), "account:token"));
}

}  // namespace
}  // namespace hadrel::credentials
