#include <hadrel_credentials/tenant_key.hpp>
#include <hadrel_credentials/vault_rows.hpp>
#include <hadrel_credentials/vault_state.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "credentials_test_store.hpp"

namespace hadrel::credentials {
namespace {

using credentials_test_store::DataDir;
using credentials_test_store::VaultTest;

using VaultSwitching = VaultTest;

TEST_F(VaultSwitching, SwitchPointsTheVaultElsewhereAndPutsItBack) {
  init_vault();
  auto main_key = vault::vault_key();
  ASSERT_TRUE(main_key);
  DataDir tenant;
  {
    vault::VaultSwitch vault_switch;
    EXPECT_EQ(vault_switch.saved_data_dir(), data_dir());
    ASSERT_TRUE(vault_switch.point_to(tenant.path()));
    EXPECT_EQ(vault::vault_data_dir(), tenant.path());
    EXPECT_EQ(current_tenant_key(), "data-dir:" + tenant.path().string());
    // Nested use on the switching thread takes no lock again.
    ASSERT_TRUE(vault::init_vault_locked(tenant.path()));
    ASSERT_TRUE(vault::vault_put(*tenant.conn, "cred:t", "local_credential", "tenant-value"));
    {
      vault::VaultSwitch nested;
      EXPECT_EQ(nested.saved_data_dir(), tenant.path());
    }
  }
  EXPECT_EQ(vault::vault_data_dir(), data_dir());
  EXPECT_EQ(current_tenant_key(), main_tenant_key());
  auto key = vault::vault_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->bytes, main_key->bytes);
}

TEST_F(VaultSwitching, SwitchFromAnUninitialisedVaultEndsUninitialised) {
  DataDir tenant;
  {
    vault::VaultSwitch vault_switch;
    ASSERT_TRUE(vault_switch.point_to(tenant.path()));
    EXPECT_TRUE(vault::vault_is_initialized());
  }
  EXPECT_FALSE(vault::vault_is_initialized());
  EXPECT_EQ(current_tenant_key(), "legacy:default");
}

TEST_F(VaultSwitching, FailedPointingKeepsTheVaultWhereItWas) {
  init_vault();
  credentials_test_store::ScratchDir bad;
  std::filesystem::create_directories(bad.path() / "secrets" / "install.key");
  vault::VaultSwitch vault_switch;
  EXPECT_FALSE(vault_switch.point_to(bad.path()));
  EXPECT_EQ(vault::vault_data_dir(), data_dir());
}

TEST_F(VaultSwitching, InitUnderTheLockInstallsTheDirectory) {
  ASSERT_TRUE(vault::init_vault_locked(data_dir()));
  EXPECT_EQ(vault::vault_data_dir(), data_dir());
}

TEST(TenantKey, FollowsTheContextThenTheVaultThenTheDefault) {
  vault::vault_restore(std::nullopt);
  EXPECT_EQ(current_tenant_key(), "legacy:default");
  credentials_test_store::ScratchDir dir;
  ASSERT_TRUE(vault::init(dir.path()));
  EXPECT_EQ(current_tenant_key(), "data-dir:" + dir.path().string());
  auto context = std::make_shared<const CredentialContext>(CredentialContext{"t1", "/elsewhere", "tenant:t1"});
  EXPECT_EQ(current_tenant_key(context), "tenant:t1");
  EXPECT_EQ(current_host_identity(context), context);
  EXPECT_EQ(current_host_identity({}), nullptr);
  vault::vault_restore(std::nullopt);
}

// Main-tenant writers on several threads while another thread keeps pointing
// the vault at a tenant directory: every main row must open with the main key.
TEST_F(VaultSwitching, ConcurrentSwitchesNeverSealMainRowsUnderTheTenantKey) {
  init_vault();
  DataDir tenant;
  const std::string main_store = (data_dir() / "hadrel.sqlite").string();
  const std::string tenant_path = tenant.path().string();
  constexpr int kWriters = 3;
  constexpr int kPutsPerWriter = 40;
  std::atomic<bool> writers_done{false};
  std::atomic<int> switches{0};

  std::thread switcher([&] {
    auto conn = db::open_db_connection((tenant.path() / "hadrel.sqlite").string());
    ASSERT_TRUE(conn);
    while (!writers_done.load()) {
      vault::VaultSwitch vault_switch;
      ASSERT_TRUE(vault_switch.point_to(tenant_path));
      ASSERT_TRUE(vault::vault_put(*conn, "cred:tenant", "local_credential", "tenant"));
      switches.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto conn = db::open_db_connection(main_store);
      ASSERT_TRUE(conn);
      for (int i = 0; i < kPutsPerWriter; ++i) {
        auto put = vault::vault_put(*conn, fmt::format("cred:w{}-{}", w, i), "local_credential", "main");
        ASSERT_TRUE(put) << put.error();
      }
    });
  }
  for (auto& t : writers) t.join();
  writers_done.store(true);
  switcher.join();

  EXPECT_EQ(vault::vault_data_dir(), data_dir());
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPutsPerWriter; ++i) {
      auto got = vault::vault_get(conn(), fmt::format("cred:w{}-{}", w, i));
      ASSERT_TRUE(got) << got.error();
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->view(), "main");
    }
  }
  EXPECT_TRUE(vault::vault_verify_store(conn(), data_dir()));
}

}  // namespace
}  // namespace hadrel::credentials
