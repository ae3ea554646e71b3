#include <hadrel_credentials/account_token.hpp>
#include <hadrel_credentials/credential_context.hpp>
#include <hadrel_credentials/delivery_master_key.hpp>
#include <hadrel_credentials/host_identity.hpp>
#include <hadrel_credentials/im_secrets.hpp>
#include <hadrel_credentials/local_credentials.hpp>
#include <hadrel_credentials/tenant_key.hpp>
#include <hadrel_credentials/vault_load.hpp>
#include <hadrel_credentials/vault_rows.hpp>

#include <gtest/gtest.h>

#include "credentials_test_store.hpp"

namespace hadrel::credentials {
namespace {

using credentials_test_store::DataDir;
using credentials_test_store::VaultTest;

const std::string kKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string kKeyB = "HxwdHhscGRkaFxYVFBMSERAPDg0MCwoJCAcGBQQDAgE";

class VaultLoad : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    store_host_account_identity({});
    init_vault();
  }
  void TearDown() override {
    store_host_account_identity({});
    VaultTest::TearDown();
  }
  void put(std::string_view id, std::string_view kind, std::string_view value) {
    auto done = vault::vault_put(conn(), id, kind, value);
    ASSERT_TRUE(done) << done.error();
  }
  // Runs the load and returns what it wrote on standard error.
  std::string load(const std::optional<std::string>& tenant_key, bool expect_ok = true) {
    ::testing::internal::CaptureStderr();
    auto done = load_vault_into_stores(conn(), tenant_key);
    std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(done.has_value(), expect_ok) << (done ? std::string() : done.error());
    if (!done) last_error_ = done.error();
    return lines;
  }
  std::string last_error_;
};

TEST_F(VaultLoad, EmptyVaultLoadsNothingQuietly) {
  EXPECT_EQ(load(std::nullopt), "");
  EXPECT_FALSE(account_token_lookup(main_tenant_key()));
}

TEST_F(VaultLoad, EachKindGoesToItsStoreForTheCurrentTenant) {
  const std::string ref = *im_secret_ref_for("telegram", "1");
  put("account:token", "account_token", " tok ");
  put("account:user-id", "account_user_id", "+00123");
  put("cred:openai", "local_credential", "sk-o");
  put("cred:anthropic", "local_credential", "sk-a");
  put("bare-name", "local_credential", "sk-bare");
  put("cred:keyring", "local_credential", "__KEYRING__");
  put("im:secret:" + ref, "im_secret", "bot");
  put("im:delivery_master_key", "im_delivery_key", kKeyA);
  put("session:1", "account_session", "ignored");
  put("zzz", "mystery", "x");
  put("account:other", "account_user_id", "5");

  const std::string lines = load(std::nullopt);
  EXPECT_EQ(lines,
            "[tolvane::vault] unknown kind=account_user_id id=account:other\n"
            "[tolvane::vault] unknown kind=mystery id=zzz\n");
  const std::string tenant = main_tenant_key();
  EXPECT_EQ(account_token_lookup(tenant), "tok");
  EXPECT_EQ(remembered_identity_lookup(tenant), "123");
  EXPECT_EQ(host_account_identity_snapshot().user_id, "123");
  EXPECT_EQ(local_credential_lookup(tenant, "openai"), "sk-o");
  EXPECT_EQ(local_credential_lookup(tenant, "anthropic"), "sk-a");
  EXPECT_EQ(local_credential_lookup(tenant, "bare-name"), "sk-bare");
  EXPECT_FALSE(local_credential_lookup(tenant, "keyring"));
  EXPECT_EQ(*im_secret_lookup(tenant, ref), "bot");
  EXPECT_EQ(delivery_master_key_lookup(tenant), kKeyA);

  // A second load gives the same state.
  EXPECT_NE(load(std::nullopt), "");
  EXPECT_EQ(account_token_lookup(tenant), "tok");
}

TEST_F(VaultLoad, GreaterDeliveryKeyIdWinsAndABadImReferenceDropsEveryImSecret) {
  const std::string ref = *im_secret_ref_for("telegram", "2");
  put("im:delivery_master_key", "im_delivery_key", kKeyA);
  put("im:delivery_master_key:z", "im_delivery_key", kKeyB);
  put("im:secret:" + ref, "im_secret", "good");
  put("im:secret:local-storage:im:v1:broken", "im_secret", "bad");
  EXPECT_EQ(load(std::nullopt), "");
  EXPECT_EQ(delivery_master_key_lookup(main_tenant_key()), kKeyB);
  EXPECT_FALSE(*im_secret_lookup(main_tenant_key(), ref));
}

TEST_F(VaultLoad, RowsThatDoNotOpenAreReportedAndSkipped) {
  put("cred:good", "local_credential", "fine");
  put("cred:moved", "local_credential", "x");
  ASSERT_TRUE(conn().execute("UPDATE secret_vault SET id = 'cred:moved2' WHERE id = 'cred:moved'"));
  put("cred:binary", "local_credential", "\xff");
  put("account:token", "account_token", "tok");
  ASSERT_TRUE(conn().execute("UPDATE secret_vault SET nonce = x'00' WHERE id = 'account:token'"));
  const std::string lines = load(std::nullopt);
  EXPECT_EQ(lines,
            "[tolvane::vault] decrypt failed id=account:token: vault nonce 长度无效\n"
            "[tolvane::vault] non-utf8 plaintext id=cred:binary\n"
            "[tolvane::vault] decrypt failed id=cred:moved2: AES-GCM 解密失败（install.key 不匹配或密文损坏）\n");
  EXPECT_EQ(local_credential_lookup(main_tenant_key(), "good"), "fine");
  EXPECT_FALSE(lines.find("fine") != std::string::npos);
}

TEST_F(VaultLoad, LegacyRowsOrAnUninitialisedVaultStopTheLoad) {
  put("cred:a", "local_credential", "v");
  vault::vault_restore(std::nullopt);
  load(std::nullopt, false);
  EXPECT_EQ(last_error_, "secret vault 未初始化");
  init_vault();
  ASSERT_TRUE(conn().execute("UPDATE secret_vault SET key_version = 1"));
  load(std::nullopt, false);
  EXPECT_EQ(last_error_, "TOLVANE_VAULT_FORMAT_MIGRATION_REQUIRED");
  EXPECT_FALSE(local_credential_lookup(main_tenant_key(), "a"));
}

TEST_F(VaultLoad, ExplicitTenantReceivesEverythingIncludingTheDeliveryKey) {
  const std::string tenant = "tenant:" + util::generate_nanoid(10);
  put("account:token", "account_token", "tok");
  put("account:user-id", "account_user_id", "55");
  put("cred:openai", "local_credential", "sk");
  put("im:delivery_master_key", "im_delivery_key", kKeyA);
  EXPECT_EQ(load(tenant), "");
  EXPECT_EQ(account_token_lookup(tenant), "tok");
  EXPECT_EQ(remembered_identity_lookup(tenant), "55");
  EXPECT_EQ(local_credential_lookup(tenant, "openai"), "sk");
  EXPECT_EQ(delivery_master_key_lookup(tenant), kKeyA);
  // Neither the current tenant nor the host identity gained anything.
  EXPECT_FALSE(delivery_master_key_lookup(main_tenant_key()));
  EXPECT_FALSE(account_token_lookup(main_tenant_key()));
  EXPECT_FALSE(host_account_identity_snapshot().user_id);
}

TEST(CredentialBinder, RefusesBlankInputsAndASecondDirectoryForALiveTenant) {
  EXPECT_EQ(bind_credential_context("t", " ").error(), (CredentialError{"data_dir 不能为空", "INVALID_CREDENTIAL_CONTEXT"}));
  EXPECT_EQ(bind_credential_context("", "/d").error(), (CredentialError{"tenant_id 不能为空", "INVALID_CREDENTIAL_CONTEXT"}));
  EXPECT_EQ(invalid_credential_context("m"), (CredentialError{"m", "INVALID_CREDENTIAL_CONTEXT"}));

  const std::string id = util::generate_nanoid(10);
  auto first = bind_credential_context(id, "/data/one");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->tenant_key, "tenant:" + id);
  EXPECT_EQ((*first)->data_dir, "/data/one");
  auto same = bind_credential_context(id, "/data/one");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *first);
  auto conflict = bind_credential_context(id, "/data/two");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(),
            (CredentialError{"同一 tenant_id 在进程内不能绑定多个 data_dir", "TENANT_DATA_DIR_CONFLICT"}));

  first->reset();
  same->reset();
  EXPECT_FALSE(registered_credential_context(id));
  auto rebound = bind_credential_context(id, "/data/two");
  ASSERT_TRUE(rebound);
  EXPECT_EQ((*rebound)->data_dir, "/data/two");
}

TEST(CredentialBinder, ReleaseEmptiesOnlyThatTenantsStores) {
  vault::vault_restore(std::nullopt);
  const std::string id = util::generate_nanoid(10);
  auto context = bind_credential_context(id, "/data/t");
  ASSERT_TRUE(context);
  const std::string ref = *im_secret_ref_for("c", id);
  credentials_test_store::ScratchDir main_dir;
  const std::string data_dir_key = "data-dir:" + main_dir.path().string();
  for (const std::string& tenant : {(*context)->tenant_key, data_dir_key, std::string("legacy:default")}) {
    ASSERT_TRUE(hydrate_im_secrets_for(tenant, {{ref, "s"}}));
    ASSERT_TRUE(delivery_master_key_set_for(tenant, kKeyA));
    ASSERT_TRUE(account_token_set_for(tenant, "tok"));
    ASSERT_TRUE(local_credential_set_for(tenant, id, "v"));
    remembered_identity_set_for(tenant, "7");
  }
  EXPECT_EQ(registered_credential_context(id), *context);
  const std::string tenant_key = (*context)->tenant_key;
  context->reset();  // last reference: released

  EXPECT_FALSE(registered_credential_context(id));
  EXPECT_FALSE(*im_secret_lookup(tenant_key, ref));
  EXPECT_FALSE(delivery_master_key_lookup(tenant_key));
  EXPECT_FALSE(account_token_lookup(tenant_key));
  EXPECT_FALSE(local_credential_lookup(tenant_key, id));
  EXPECT_FALSE(remembered_identity_lookup(tenant_key));
  for (const std::string& tenant : {data_dir_key, std::string("legacy:default")}) {
    SCOPED_TRACE(tenant);
    EXPECT_EQ(*im_secret_lookup(tenant, ref), "s");
    EXPECT_EQ(delivery_master_key_lookup(tenant), kKeyA);
    EXPECT_EQ(account_token_lookup(tenant), "tok");
    EXPECT_EQ(local_credential_lookup(tenant, id), "v");
    EXPECT_EQ(remembered_identity_lookup(tenant), "7");
  }
}

TEST(CredentialBinder, LateReleaseOfAnOlderContextLeavesANewerBindingAlone) {
  const std::string id = util::generate_nanoid(10);
  auto newer = bind_credential_context(id, "/data/b");
  ASSERT_TRUE(newer);
  ASSERT_TRUE(account_token_set_for((*newer)->tenant_key, "tok"));
  // A context of the same tenant id that the registry no longer refers to.
  const CredentialContext older{id, "/data/a", "tenant:" + id};
  release_tenant_context(older);
  EXPECT_EQ(account_token_lookup((*newer)->tenant_key), "tok");
  EXPECT_EQ(registered_credential_context(id), *newer);
}

class TenantVaultLoad : public VaultTest {};

TEST_F(TenantVaultLoad, LoadsTheTenantsOwnStoreAndRestoresTheVault) {
  init_vault();
  DataDir tenant_dir;
  {
    vault::VaultSwitch vault_switch;
    ASSERT_TRUE(vault_switch.point_to(tenant_dir.path()));
    ASSERT_TRUE(vault::vault_put(*tenant_dir.conn, "account:token", "account_token", "tenant-tok"));
    ASSERT_TRUE(vault::vault_put(*tenant_dir.conn, "im:delivery_master_key", "im_delivery_key", kKeyB));
  }
  const std::string id = util::generate_nanoid(10);
  auto context = bind_credential_context(id, tenant_dir.path().string());
  ASSERT_TRUE(context);
  ASSERT_TRUE(load_tenant_vault(**context));
  EXPECT_EQ(vault::vault_data_dir(), data_dir());
  EXPECT_EQ(local_credential_account_token(*context), "tenant-tok");
  EXPECT_EQ(delivery_master_key_get(*context), kKeyB);
  EXPECT_FALSE(local_credential_account_token());
  EXPECT_FALSE(delivery_master_key_lookup("data-dir:" + tenant_dir.path().string()));
}

}  // namespace
}  // namespace hadrel::credentials
