// The signed-in account state: the "account" settings document kept consistent
// with the account token (which lives in the in-memory credential store of the
// current scope and in the vault, never in the document), sign-out, the
// account identity of requests, and the resume of scheduled tasks paused for
// want of a signed-in account once a login is verified.
//
// Every database step takes the core connection lock for itself only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_core/core_state.hpp>
#include <hadrel_credentials/account_state.hpp>

namespace hadrel::account {

using credentials::AccountState;

inline constexpr std::string_view kAccountSettingKey = "account";
inline constexpr std::string_view kTokenNotKept = "登录凭据未能写入当前会话，请重试";
inline constexpr std::string_view kResumeLogPrefix = "[scheduler] resume after verified login failed: ";

template <class T>
using AccountResult = std::expected<T, std::string>;

// Signed out: every optional member none, level "free".
AccountState logged_out_account_state();

// The stored document; absent, empty or undecodable reads as signed out. A
// legacy `token` member is moved to the credential store and the vault, and
// the document is written back without it.
AccountResult<AccountState> read_account_state(const core::CoreState& core);
AccountResult<void> write_account_state(const core::CoreState& core, const AccountState& state);

struct AccountWithLanguage {
  std::optional<std::string> userid;
  std::optional<std::string> token;
  std::string language;  // the preferences' language, else "zh"
};
AccountResult<AccountWithLanguage> account_state_with_language(const core::CoreState& core);

// The stored state when it agrees with the held token, else signed out (and
// the stored document and credentials reset).
AccountResult<AccountState> load_account_state_checked(const core::CoreState& core);

struct AccountIdentity {
  std::optional<std::string> user_id;
  std::optional<std::string> token;
  bool operator==(const AccountIdentity&) const = default;
};
// Run parameters, host identity, remembered identity, then the stored state.
AccountResult<AccountIdentity> current_account_identity(const core::CoreState& core,
                                                        const std::optional<std::string_view>& run_user_id = {});

AccountResult<AccountState> reset_account_state(const core::CoreState& core);
AccountResult<void> clear_account_credentials(const core::CoreState& core);

// Resumes the tasks paused with reason "auth" when `token` is the session's
// account token; failures are logged, never returned.
void apply_verified_login(const core::CoreState& core, std::string_view token);
// The same with the login time given (milliseconds since the epoch).
void apply_verified_login_at(const core::CoreState& core, std::string_view token, std::int64_t now_ms);

}  // namespace hadrel::account
