#include <hadrel_credentials/account_state.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace hadrel::credentials {
namespace {

TEST(AccountState, TokenOnlyObjectReadsAsLoggedOutFreeAndWritesWithoutToken) {
  auto state = parse_account_state(R"({"token":"secret-token","membershipLevel":null})");
  ASSERT_TRUE(state) << state.error();
  EXPECT_FALSE(state->logged_in);
  EXPECT_EQ(state->membership_level, MembershipLevel::Free);
  EXPECT_EQ(state->token, "secret-token");
  const std::string written = account_state_json_text(*state);
  EXPECT_EQ(written,
            R"({"loggedIn":false,"userid":null,"nickname":null,"avatar":null,"email":null,"userphone":null,)"
            R"("membershipLevel":"free","dueTime":null,"lastUpdated":null,"pendingBinding":null})");
  EXPECT_EQ(written.find("secret-token"), std::string::npos);
}

TEST(AccountState, FullRecordRoundTripsInTheFixedKeyOrder) {
  AccountState state;
  state.logged_in = true;
  state.userid = "42";
  state.nickname = "小明";
  state.avatar = "https://a/b.png";
  state.email = "a@b.c";
  state.userphone = "138";
  state.vip_type = "gold";
  state.membership_level = MembershipLevel::Max;
  state.due_time = "2030-01-01";
  state.last_updated = 1700000000000;
  state.pending_binding = PendingBinding{"oid", "wechat"};
  const std::string text = account_state_json_text(state);
  EXPECT_EQ(text,
            R"({"loggedIn":true,"userid":"42","nickname":"小明","avatar":"https://a/b.png","email":"a@b.c",)"
            R"("userphone":"138","membershipLevel":"max","dueTime":"2030-01-01","lastUpdated":1700000000000,)"
            R"("pendingBinding":{"openid":"oid","type":"wechat"}})");
  auto back = parse_account_state(text);
  ASSERT_TRUE(back);
  AccountState expected = state;
  expected.vip_type.reset();  // never written
  EXPECT_EQ(*back, expected);
}

TEST(AccountState, ReadingIgnoresUnknownKeysAndRefusesWrongTypes) {
  auto tolerant = parse_account_state(R"({"loggedIn":true,"extra":[1],"membershipLevel":"vip","vipType":"x"})");
  ASSERT_TRUE(tolerant);
  EXPECT_TRUE(tolerant->logged_in);
  EXPECT_EQ(tolerant->membership_level, MembershipLevel::Vip);
  EXPECT_EQ(tolerant->vip_type, "x");

  for (const char* bad : {R"({"loggedIn":"yes"})", R"({"userid":42})", R"({"membershipLevel":"gold"})",
                          R"({"lastUpdated":"now"})", R"({"pendingBinding":{"openid":"o"}})", "[]", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_account_state(bad));
  }
}

}  // namespace
}  // namespace hadrel::credentials
