// The account record kept as JSON under the settings key "account". The
// account token is accepted on reading and never written back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include <hadrel_credentials/credential_error.hpp>

namespace hadrel::credentials {

enum class MembershipLevel { Free, Vip, Pro, Max };

std::string_view membership_level_text(MembershipLevel level);

struct PendingBinding {
  std::string openid;
  std::string type;

  bool operator==(const PendingBinding&) const = default;
};

struct AccountState {
  bool logged_in = false;
  std::optional<std::string> token;     // read only
  std::optional<std::string> userid;
  std::optional<std::string> nickname;
  std::optional<std::string> avatar;
  std::optional<std::string> email;
  std::optional<std::string> userphone;
  std::optional<std::string> vip_type;  // read only
  MembershipLevel membership_level = MembershipLevel::Free;
  std::optional<std::string> due_time;
  std::optional<std::int64_t> last_updated;
  std::optional<PendingBinding> pending_binding;

  bool operator==(const AccountState&) const = default;
};

// Reads an object; unknown keys are ignored, absent or null values take their
// defaults; a value of the wrong type is an error naming its key.
TextResult<AccountState> account_state_from_json(const nlohmann::json& value);
TextResult<AccountState> parse_account_state(std::string_view text);
// Writes the keys loggedIn, userid, nickname, avatar, email, userphone,
// membershipLevel, dueTime, lastUpdated, pendingBinding in that order.
nlohmann::ordered_json account_state_to_json(const AccountState& state);
// The compact JSON text of account_state_to_json.
std::string account_state_json_text(const AccountState& state);

}  // namespace hadrel::credentials
