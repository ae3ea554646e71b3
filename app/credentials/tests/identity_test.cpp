#include <hadrel_credentials/host_identity.hpp>
#include <hadrel_credentials/request_identity.hpp>
#include <hadrel_credentials/tenant_key.hpp>
#include <hadrel_credentials/vault_rows.hpp>

#include <gtest/gtest.h>

#include "credentials_test_store.hpp"

namespace hadrel::credentials {
namespace {

using credentials_test_store::scratch_context;
using credentials_test_store::VaultTest;

TEST(NormalizeUserId, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"42", "42"},
      {" +0042 ", "42"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", std::nullopt},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_user_id(c.text), c.id);
  }
}

// The host identity is process-wide: each test starts from an empty one.
class HostIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    store_host_account_identity({});
    vault::vault_restore(std::nullopt);
    forget_identity();
  }
  void TearDown() override {
    store_host_account_identity({});
    forget_identity();
  }
};

TEST_F(HostIdentity, StoreTrimsAndDropsEmptyTexts) {
  HostAccountIdentity identity;
  identity.user_id = " 7 ";
  identity.language = "  ";
  identity.custom = 9;
  store_host_account_identity(identity);
  const HostAccountIdentity stored = host_account_identity_snapshot();
  EXPECT_EQ(stored.user_id, "7");
  EXPECT_FALSE(stored.language);
  EXPECT_EQ(stored.custom, 9u);
}

TEST_F(HostIdentity, MergeKeepsFieldsTheUpdateLeavesBlankAndRemembersTheUserId) {
  auto context = scratch_context();
  HostAccountIdentity first;
  first.language = "zh-CN";
  first.timezone_offset = 480;
  first.sn_code = "SN1";
  store_host_account_identity(first);

  HostAccountIdentity update;
  update.language = "  ";
  update.version = " 1.2 ";
  update.user_id = "99";
  update.custom = 3;
  const HostAccountIdentity merged = merge_host_account_identity(update, context);
  EXPECT_EQ(merged.language, "zh-CN");
  EXPECT_EQ(merged.version, "1.2");
  EXPECT_EQ(merged.sn_code, "SN1");
  EXPECT_EQ(merged.timezone_offset, 480);
  EXPECT_EQ(merged.custom, 3u);
  EXPECT_EQ(host_account_identity_snapshot(), merged);
  EXPECT_EQ(remembered_identity(context), "99");
}

TEST_F(HostIdentity, RememberForgetAndRestore) {
  auto context = scratch_context();
  EXPECT_FALSE(remember_identity("abc", context));
  EXPECT_EQ(remember_identity("+0012", context), "12");
  EXPECT_EQ(remembered_identity(context), "12");
  EXPECT_EQ(host_account_identity_snapshot().user_id, "12");
  EXPECT_EQ(remember_identity_for(context->tenant_key, "13", false), "13");
  EXPECT_EQ(host_account_identity_snapshot().user_id, "12");

  forget_identity(context);
  EXPECT_FALSE(remembered_identity(context));
  EXPECT_FALSE(host_account_identity_snapshot().user_id);

  remembered_identity_set_for(context->tenant_key, "21");
  EXPECT_EQ(restore_remembered_identity(context), "21");
  EXPECT_EQ(host_account_identity_snapshot().user_id, "21");
}

TEST_F(HostIdentity, ResolveRequestIdentityCases) {
  // No context, no host id, nothing remembered.
  EXPECT_EQ(resolve_request_identity(std::nullopt), (RequestIdentity{std::nullopt, "none"}));
  // An explicit id that normalises wins.
  EXPECT_EQ(resolve_request_identity(" +5 "), (RequestIdentity{"5", "run_params"}));

  HostAccountIdentity host;
  host.user_id = "  77 ";
  store_host_account_identity(host);
  EXPECT_EQ(resolve_request_identity("not-a-number"), (RequestIdentity{"77", "host_identity"}));

  // Inside a credential context the host identity is not consulted.
  auto context = scratch_context();
  EXPECT_EQ(resolve_request_identity(std::nullopt, context), (RequestIdentity{std::nullopt, "none"}));
  remembered_identity_set_for(context->tenant_key, "88");
  EXPECT_EQ(resolve_request_identity(std::nullopt, context), (RequestIdentity{"88", "remembered"}));
  remembered_identity_set_for(context->tenant_key, "junk");
  EXPECT_EQ(resolve_request_identity(std::nullopt, context), (RequestIdentity{std::nullopt, "none"}));

  // Without a host id, the current tenant's remembered id is used and copied to the host.
  store_host_account_identity({});
  remembered_identity_set_for(current_tenant_key(), "0099");
  EXPECT_EQ(resolve_request_identity(std::nullopt), (RequestIdentity{"99", "remembered"}));
  EXPECT_EQ(host_account_identity_snapshot().user_id, "99");
}

using AccountUserIdVault = VaultTest;

TEST_F(AccountUserIdVault, UserIdRowKeepsTheTextUntrimmedAndABlankOneDeletes) {
  init_vault();
  ASSERT_TRUE(vault_put_account_user_id(conn(), " 42 "));
  auto stored = vault::vault_get(conn(), "account:user-id");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->view(), " 42 ");
  ASSERT_TRUE(vault_put_account_user_id(conn(), " "));
  EXPECT_FALSE(*vault::vault_get(conn(), "account:user-id"));
}

}  // namespace
}  // namespace hadrel::credentials
