#include <hadrel_account/account.hpp>

#include <array>

#include <nlohmann/json.hpp>

#include <hadrel_credentials/account_token.hpp>
#include <hadrel_credentials/host_identity.hpp>
#include <hadrel_credentials/request_identity.hpp>
#include <hadrel_credentials/vault_rows.hpp>
#include <hadrel_repos/scheduled_tasks.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_scheduler/schedule_rules.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::account {

namespace account_detail {

// The members of the array form, in order.
constexpr std::array<std::string_view, 12> kArrayMembers = {
    "loggedIn", "userid",      "nickname",       "avatar", "email",   "userphone",
    "membershipLevel", "dueTime", "lastUpdated", "pendingBinding", "vipType", "token"};

std::optional<AccountState> decode_account_text(std::string_view text) {
  if (util::is_blank(text)) return std::nullopt;
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  if (parsed.is_array()) {
    if (parsed.size() > kArrayMembers.size()) return std::nullopt;
    nlohmann::json object = nlohmann::json::object();
    for (std::size_t i = 0; i < parsed.size(); ++i) object[std::string(kArrayMembers[i])] = parsed[i];
    parsed = std::move(object);
  }
  auto state = credentials::account_state_from_json(parsed);
  if (!state) return std::nullopt;
  return std::move(*state);
}

bool blank(const std::optional<std::string>& text) { return !text || util::is_blank(*text); }

}  // namespace account_detail

AccountState logged_out_account_state() { return AccountState{}; }

AccountResult<void> write_account_state(const core::CoreState& core, const AccountState& state) {
  const std::string text = credentials::account_state_json_text(state);
  auto lock = core::core_db_lock(core);
  if (auto put = repos::put_setting_value(lock.connection(), kAccountSettingKey, text); !put) {
    return std::unexpected(put.error().text());
  }
  return {};
}

AccountResult<AccountState> read_account_state(const core::CoreState& core) {
  std::optional<std::string> stored;
  {
    auto lock = core::core_db_lock(core);
    auto value = repos::get_setting_value(lock.connection(), kAccountSettingKey);
    if (!value) return std::unexpected(value.error().text());
    stored = std::move(*value);
  }
  std::optional<AccountState> decoded = stored ? account_detail::decode_account_text(*stored) : std::nullopt;
  AccountState state = decoded ? std::move(*decoded) : logged_out_account_state();
  if (!state.token) return state;
  std::string token(util::trim_unicode(*state.token));
  state.token.reset();
  if (token.empty()) return state;
  // A token left in the document by an older build moves to the credential store.
  const bool kept = credentials::account_token_set(token).has_value() &&
                    credentials::local_credential_account_token() == token;
  if (!kept) return std::unexpected(std::string(kTokenNotKept));
  {
    auto lock = core::core_db_lock(core);
    if (auto sealed = credentials::vault_put_account_token(lock.connection(), token); !sealed) {
      return std::unexpected(sealed.error());
    }
  }
  if (auto written = write_account_state(core, state); !written) return std::unexpected(written.error());
  return state;
}

AccountResult<AccountWithLanguage> account_state_with_language(const core::CoreState& core) {
  auto state = read_account_state(core);
  if (!state) return std::unexpected(state.error());
  AccountWithLanguage out;
  out.userid = state->userid;
  out.language = "zh";
  {
    auto lock = core::core_db_lock(core);
    auto prefs = repos::get_setting_value(lock.connection(), "preferences");
    if (prefs && *prefs) {
      const auto parsed = nlohmann::json::parse(**prefs, nullptr, false);
      if (parsed.is_object()) {
        if (auto it = parsed.find("language"); it != parsed.end() && it->is_string()) out.language = it->get<std::string>();
      }
    }
  }
  out.token = credentials::local_credential_account_token();
  return out;
}

AccountResult<void> clear_account_credentials(const core::CoreState& core) {
  credentials::account_token_clear();
  credentials::forget_identity();
  auto lock = core::core_db_lock(core);
  for (std::string_view id : {"account:token", "account:user-id"}) {
    if (auto removed = credentials::vault::vault_delete(lock.connection(), id); !removed) {
      return std::unexpected(removed.error());
    }
  }
  return {};
}

AccountResult<AccountState> load_account_state_checked(const core::CoreState& core) {
  using account_detail::blank;
  auto state = read_account_state(core);
  if (!state) return std::unexpected(state.error());
  const std::optional<std::string> token = credentials::local_credential_account_token();
  const bool signed_in_ok = state->logged_in && !blank(state->userid) && !blank(token);
  const bool signed_out_ok = !state->logged_in && !state->userid && blank(token);
  if (signed_in_ok || signed_out_ok) return state;
  AccountState reset = logged_out_account_state();
  if (auto written = write_account_state(core, reset); !written) return std::unexpected(written.error());
  (void)clear_account_credentials(core);
  return reset;
}

AccountResult<AccountIdentity> current_account_identity(const core::CoreState& core,
                                                        const std::optional<std::string_view>& run_user_id) {
  std::optional<std::string> token = credentials::local_credential_account_token();
  const credentials::RequestIdentity resolved = credentials::resolve_request_identity(run_user_id);
  if (resolved.user_id) return AccountIdentity{resolved.user_id, std::move(token)};
  auto state = load_account_state_checked(core);
  if (!state) return std::unexpected(state.error());
  if (!state->userid) return AccountIdentity{std::nullopt, std::move(token)};
  (void)credentials::remember_identity(*state->userid);
  return AccountIdentity{state->userid, std::move(token)};
}

AccountResult<AccountState> reset_account_state(const core::CoreState& core) {
  AccountState state = logged_out_account_state();
  if (auto written = write_account_state(core, state); !written) return std::unexpected(written.error());
  if (auto cleared = clear_account_credentials(core); !cleared) return std::unexpected(cleared.error());
  return state;
}

void apply_verified_login(const core::CoreState& core, std::string_view token) {
  apply_verified_login_at(core, token, util::now_unix_ms());
}

void apply_verified_login_at(const core::CoreState& core, std::string_view token, std::int64_t now_ms) {
  if (token.empty()) return;
  const std::optional<std::string> held = credentials::local_credential_account_token();
  if (!held || *held != token) return;
  std::optional<std::string> failure;
  {
    auto lock = core::core_db_lock(core);
    auto tasks = repos::list_scheduled_tasks(lock.connection());
    if (!tasks) {
      failure = tasks.error().text();
    } else {
      for (const auto& task : *tasks) {
        if (task.pause_reason != "auth") continue;
        repos::ScheduledTaskPatch patch;
        patch.enabled = true;
        patch.next_run_at = scheduler::next_fire_at(task.schedule_kind, task.schedule_config, now_ms);
        patch.pause_reason = std::optional<std::string>{};
        if (auto updated = repos::update_scheduled_task(lock.connection(), task.id, std::nullopt, patch); !updated) {
          failure = updated.error().text();
          break;
        }
      }
    }
  }
  if (failure) util::logger("hadrel_account::account")->warn("{}{}", kResumeLogPrefix, *failure);
}

}  // namespace hadrel::account
