#include <hadrel_account/account.hpp>

#include <gtest/gtest.h>

#include <hadrel_credentials/account_token.hpp>
#include <hadrel_credentials/host_identity.hpp>
#include <hadrel_credentials/vault_rows.hpp>
#include <hadrel_credentials/vault_state.hpp>
#include <hadrel_repos/scheduled_tasks.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_scheduler/schedule_rules.hpp>

#include "../../hadrel-core/tests/core_test_store.hpp"

namespace hadrel::account {
namespace account_test {

class AccountTest : public core::core_test_store::CoreStateStore {
 protected:
  void SetUp() override {
    CoreStateStore::SetUp();
    if (HasFatalFailure()) return;
    credentials::vault::vault_restore(std::nullopt);
    ASSERT_TRUE(credentials::vault::init(dir_));
    credentials::account_token_clear();
    credentials::forget_identity();
    credentials::store_host_account_identity({});
  }
  void TearDown() override {
    credentials::account_token_clear();
    credentials::forget_identity();
    credentials::vault::vault_restore(std::nullopt);
    CoreStateStore::TearDown();
  }
  void put_account(std::string_view text) {
    ASSERT_TRUE(repos::put_setting_value(conn(), kAccountSettingKey, std::string(text)));
  }
  std::optional<std::string> stored_account() { return repos::get_setting_value(conn(), kAccountSettingKey).value(); }
  bool vault_has(std::string_view id) {
    auto got = credentials::vault::vault_get(conn(), id);
    return got && got->has_value();
  }
};

TEST_F(AccountTest, MissingOrMalformedDocumentsReadAsSignedOut) {
  for (std::string_view text : {"", "   ", "not json", R"({"loggedIn":"yes"})", "[1,2,3,4,5,6,7,8,9,10,11,12,13]"}) {
    put_account(text);
    auto state = read_account_state(state_);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(*state, logged_out_account_state()) << text;
  }
  put_account(R"([true,"42","Ann"])");
  auto array_form = read_account_state(state_);
  ASSERT_TRUE(array_form);
  EXPECT_TRUE(array_form->logged_in);
  EXPECT_EQ(array_form->userid, "42");
  EXPECT_EQ(array_form->nickname, "Ann");
}

TEST_F(AccountTest, LegacyTokenMovesToTheCredentialStoreAndLeavesTheDocument) {
  put_account(R"({"loggedIn":true,"userid":"42","token":"  tok-1  "})");
  auto state = read_account_state(state_);
  ASSERT_TRUE(state) << state.error();
  EXPECT_FALSE(state->token);
  EXPECT_EQ(credentials::local_credential_account_token(), "tok-1");
  EXPECT_TRUE(vault_has("account:token"));
  const auto stored = stored_account();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find("tok-1"), std::string::npos);
  EXPECT_EQ(stored->find("token"), std::string::npos);
  EXPECT_NE(stored->find(R"("userid":"42")"), std::string::npos);
}

TEST_F(AccountTest, CheckedLoadResetsAnInconsistentStateAndRewritesIt) {
  put_account(R"({"loggedIn":true})");
  auto state = load_account_state_checked(state_);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, logged_out_account_state());
  EXPECT_EQ(stored_account(), credentials::account_state_json_text(logged_out_account_state()));

  // Signed out but a token left behind: reset, and the token cleared.
  ASSERT_TRUE(credentials::vault_put_account_token(conn(), "stale"));
  put_account(R"({"loggedIn":false})");
  ASSERT_TRUE(load_account_state_checked(state_));
  EXPECT_FALSE(credentials::local_credential_account_token());
  EXPECT_FALSE(vault_has("account:token"));

  // A consistent signed-in state stays as it is.
  ASSERT_TRUE(credentials::vault_put_account_token(conn(), "tok"));
  put_account(R"({"loggedIn":true,"userid":"7"})");
  auto kept = load_account_state_checked(state_);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->logged_in);
  EXPECT_EQ(kept->userid, "7");
}

TEST_F(AccountTest, IdentityFallsBackToTheStoredAccountAndIsRemembered) {
  ASSERT_TRUE(credentials::vault_put_account_token(conn(), "tok"));
  put_account(R"({"loggedIn":true,"userid":"77"})");
  auto identity = current_account_identity(state_);
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->user_id, "77");
  EXPECT_EQ(identity->token, "tok");
  EXPECT_EQ(credentials::remembered_identity(), "77");
  auto explicit_id = current_account_identity(state_, std::string_view("9"));
  ASSERT_TRUE(explicit_id);
  EXPECT_EQ(explicit_id->user_id, "9");
}

TEST_F(AccountTest, ResetClearsTheDocumentTokenAndVaultRows) {
  ASSERT_TRUE(credentials::vault_put_account_token(conn(), "tok"));
  ASSERT_TRUE(credentials::vault_put_account_user_id(conn(), "77"));
  put_account(R"({"loggedIn":true,"userid":"77"})");
  auto state = reset_account_state(state_);
  ASSERT_TRUE(state) << state.error();
  EXPECT_FALSE(state->logged_in);
  EXPECT_FALSE(credentials::local_credential_account_token());
  EXPECT_FALSE(vault_has("account:token"));
  EXPECT_FALSE(vault_has("account:user-id"));
}

TEST_F(AccountTest, LanguageDefaultsToZh) {
  auto plain = account_state_with_language(state_);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->language, "zh");
  ASSERT_TRUE(repos::put_setting_value(conn(), "preferences", std::string(R"({"language":"en"})")));
  EXPECT_EQ(account_state_with_language(state_)->language, "en");
}

class VerifiedLoginTest : public AccountTest {
 protected:
  std::string add_task(std::optional<std::string> pause_reason) {
    repos::ScheduledTaskRecord task;
    task.name = "t";
    task.prompt = "p";
    task.schedule_kind = "interval";
    task.schedule_config.interval_ms = 3600000;
    task.enabled = !pause_reason;
    task.pause_reason = pause_reason;
    repos::ScheduledTaskCreateOptions options;
    options.skip_fingerprint = true;
    options.next_run_at = 1000;
    auto created = repos::create_scheduled_task(conn(), task, options);
    EXPECT_TRUE(created) << created.error().text();
    repos::ScheduledTaskPatch pause;
    pause.enabled = !pause_reason;
    pause.pause_reason = pause_reason;
    EXPECT_TRUE(repos::update_scheduled_task(conn(), task.id, std::nullopt, pause));
    return task.id;
  }
  repos::ScheduledTaskRecord task(const std::string& id) { return *repos::get_scheduled_task(conn(), id).value(); }
};

TEST_F(VerifiedLoginTest, ResumesAuthPausedTasksWithAFreshNextRun) {
  ASSERT_TRUE(credentials::account_token_set("tok"));
  const std::string paused = add_task("auth");
  const std::string quota = add_task("quota");
  const std::int64_t now = 1'800'000'000'000;
  apply_verified_login_at(state_, "tok", now);
  const auto resumed = task(paused);
  EXPECT_TRUE(resumed.enabled);
  EXPECT_FALSE(resumed.pause_reason);
  EXPECT_EQ(resumed.next_run_at, scheduler::next_fire_at("interval", resumed.schedule_config, now));
  EXPECT_NE(resumed.next_run_at, 1000);
  EXPECT_EQ(task(quota).pause_reason, "quota");
}

TEST_F(VerifiedLoginTest, AnotherTokenResumesNothing) {
  ASSERT_TRUE(credentials::account_token_set("tok"));
  const std::string paused = add_task("auth");
  apply_verified_login_at(state_, "other", 1'800'000'000'000);
  apply_verified_login_at(state_, "", 1'800'000'000'000);
  EXPECT_EQ(task(paused).pause_reason, "auth");
  EXPECT_FALSE(task(paused).enabled);
}

}  // namespace account_test
}  // namespace hadrel::account
