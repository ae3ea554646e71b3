#include <hadrel_credentials/account_state.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace hadrel::credentials {

namespace account_state_detail {

std::string invalid(std::string_view key) { return fmt::format("invalid account state: {}", key); }

// Absent and null read as none; any other non-text value is an error.
TextResult<std::optional<std::string>> read_text(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(invalid(key));
  return std::optional<std::string>(it->get<std::string>());
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

std::optional<MembershipLevel> membership_level_from(std::string_view text) {
  if (text == "free") return MembershipLevel::Free;
  if (text == "vip") return MembershipLevel::Vip;
  if (text == "pro") return MembershipLevel::Pro;
  if (text == "max") return MembershipLevel::Max;
  return std::nullopt;
}

}  // namespace account_state_detail

std::string_view membership_level_text(MembershipLevel level) {
  switch (level) {
    case MembershipLevel::Free: return "free";
    case MembershipLevel::Vip: return "vip";
    case MembershipLevel::Pro: return "pro";
    case MembershipLevel::Max: return "max";
  }
  return "free";
}

TextResult<AccountState> account_state_from_json(const nlohmann::json& value) {
  using namespace account_state_detail;
  if (!value.is_object()) return std::unexpected(std::string("invalid account state: not an object"));
  AccountState state;
  if (auto it = value.find("loggedIn"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected(invalid("loggedIn"));
    state.logged_in = it->get<bool>();
  }
  struct TextField {
    std::string_view key;
    std::optional<std::string> AccountState::*member;
  };
  static constexpr TextField kTextFields[] = {
      {"token", &AccountState::token},       {"userid", &AccountState::userid},
      {"nickname", &AccountState::nickname}, {"avatar", &AccountState::avatar},
      {"email", &AccountState::email},       {"userphone", &AccountState::userphone},
      {"vipType", &AccountState::vip_type},  {"dueTime", &AccountState::due_time},
  };
  for (const TextField& field : kTextFields) {
    auto text = read_text(value, field.key);
    if (!text) return std::unexpected(std::move(text.error()));
    state.*field.member = std::move(*text);
  }
  if (auto it = value.find("membershipLevel"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(invalid("membershipLevel"));
    auto level = membership_level_from(it->get_ref<const std::string&>());
    if (!level) return std::unexpected(invalid("membershipLevel"));
    state.membership_level = *level;
  }
  if (auto it = value.find("lastUpdated"); it != value.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::unexpected(invalid("lastUpdated"));
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(invalid("lastUpdated"));
    }
    state.last_updated = it->get<std::int64_t>();
  }
  if (auto it = value.find("pendingBinding"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(invalid("pendingBinding"));
    auto openid = it->find("openid");
    auto type = it->find("type");
    if (openid == it->end() || !openid->is_string() || type == it->end() || !type->is_string()) {
      return std::unexpected(invalid("pendingBinding"));
    }
    state.pending_binding = PendingBinding{openid->get<std::string>(), type->get<std::string>()};
  }
  return state;
}

TextResult<AccountState> parse_account_state(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("invalid account state: not JSON"));
  return account_state_from_json(value);
}

nlohmann::ordered_json account_state_to_json(const AccountState& state) {
  using account_state_detail::text_or_null;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["loggedIn"] = state.logged_in;
  out["userid"] = text_or_null(state.userid);
  out["nickname"] = text_or_null(state.nickname);
  out["avatar"] = text_or_null(state.avatar);
  out["email"] = text_or_null(state.email);
  out["userphone"] = text_or_null(state.userphone);
  out["membershipLevel"] = std::string(membership_level_text(state.membership_level));
  out["dueTime"] = text_or_null(state.due_time);
  out["lastUpdated"] = state.last_updated ? nlohmann::ordered_json(*state.last_updated) : nlohmann::ordered_json(nullptr);
  if (state.pending_binding) {
    nlohmann::ordered_json binding = nlohmann::ordered_json::object();
    binding["openid"] = state.pending_binding->openid;
    binding["type"] = state.pending_binding->type;
    out["pendingBinding"] = std::move(binding);
  } else {
    out["pendingBinding"] = nullptr;
  }
  return out;
}

std::string account_state_json_text(const AccountState& state) { return account_state_to_json(state).dump(); }

}  // namespace hadrel::credentials
