#include <hadrel_credentials/delivery_master_key.hpp>

#include <gtest/gtest.h>

#include "credentials_test_store.hpp"

namespace hadrel::credentials {
namespace {

using credentials_test_store::VaultTest;

// Bytes 0..31 in standard Base64.
const std::string kPadded = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kNormalised = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

TEST(DeliveryMasterKey, NormalisationTable) {
  struct Case {
    std::string input;
    std::optional<std::string> normalised;
    std::string error_prefix;
  };
  const Case cases[] = {
      {kPadded, kNormalised, ""},
      {kNormalised, kNormalised, ""},
      {"  " + kPadded + "\n", kNormalised, ""},
      {kNormalised + "===", kNormalised, ""},
      {"", std::nullopt, "IM delivery master key 不能为空"},
      {"   ", std::nullopt, "IM delivery master key 不能为空"},
      // 31 and 33 decoded bytes.
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg", std::nullopt, "IM delivery master key 必须是 256 bit"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", std::nullopt, "IM delivery master key 必须是 256 bit"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8!", std::nullopt, "IM delivery master key Base64 无效: "},
      {"AAEC=AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", std::nullopt, "IM delivery master key Base64 无效: "},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9", std::nullopt, "IM delivery master key Base64 无效: "},
      {"A", std::nullopt, "IM delivery master key Base64 无效: "},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-", std::nullopt, "IM delivery master key Base64 无效: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = normalize_delivery_master_key(c.input);
    if (c.normalised) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.normalised);
      EXPECT_EQ(got->size(), 43u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with(c.error_prefix)) << got.error();
      if (!c.error_prefix.ends_with(": ")) {
        EXPECT_EQ(got.error(), c.error_prefix);
      }
    }
  }
}

TEST(DeliveryMasterKey, MemoryStoreIsPerTenant) {
  auto context = std::make_shared<const CredentialContext>(
      CredentialContext{"d1", "/d", "tenant:" + util::generate_nanoid(10)});
  EXPECT_FALSE(delivery_master_key_get(context));
  ASSERT_TRUE(delivery_master_key_set(kPadded, context));
  EXPECT_EQ(delivery_master_key_get(context), kNormalised);
  EXPECT_EQ(delivery_master_key_lookup(context->tenant_key), kNormalised);
  EXPECT_FALSE(delivery_master_key_set("nope", context));
  EXPECT_EQ(delivery_master_key_get(context), kNormalised);
  ASSERT_TRUE(delivery_master_key_replace(std::nullopt, context));
  EXPECT_FALSE(delivery_master_key_get(context));
  ASSERT_TRUE(delivery_master_key_replace(kNormalised, context));
  EXPECT_EQ(delivery_master_key_get(context), kNormalised);
}

TEST(DeliveryMasterKey, ReadBackMustBePresent) {
  EXPECT_EQ(require_delivery_key_read_back(std::nullopt).error(), "IM delivery master key 写入后回读为空");
  EXPECT_EQ(*require_delivery_key_read_back(kNormalised), kNormalised);
}

using DeliveryMasterKeyVault = VaultTest;

TEST_F(DeliveryMasterKeyVault, StoredNormalisedAndRemovedByABlankText) {
  init_vault();
  ASSERT_TRUE(vault_put_delivery_master_key(conn(), " " + kPadded));
  auto stored = vault_get_delivery_master_key(conn());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, kNormalised);
  EXPECT_FALSE(vault_put_delivery_master_key(conn(), "short"));
  EXPECT_EQ(*vault_get_delivery_master_key(conn()), kNormalised);
  ASSERT_TRUE(vault_put_delivery_master_key(conn(), "  "));
  EXPECT_FALSE(*vault_get_delivery_master_key(conn()));
}

}  // namespace
}  // namespace hadrel::credentials
