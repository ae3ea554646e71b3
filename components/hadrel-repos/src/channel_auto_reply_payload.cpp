#include <hadrel_repos/channel_auto_reply_payload.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>
#include <set>

namespace hadrel::repos {

namespace channel_auto_reply_payload_detail {

// Field order of the array form.
constexpr std::array<std::string_view, 8> kPayloadKeys = {"sessionId", "accountId",   "connectorId", "externalId",
                                                          "replyPolicy", "replyTo", "contextRef",  "conversationType"};

db::DbError payload_error(std::string_view what) {
  return db::DbError::conversion(fmt::format("invalid channel auto-reply payload: {}", what));
}

db::DbResult<std::string> required_text(const nlohmann::json* value, std::string_view key) {
  if (value == nullptr) return std::unexpected(payload_error(fmt::format("missing field `{}`", key)));
  if (!value->is_string()) return std::unexpected(payload_error(fmt::format("`{}` is not a string", key)));
  return value->get<std::string>();
}

db::DbResult<std::optional<std::string>> optional_text(const nlohmann::json* value, std::string_view key) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected(payload_error(fmt::format("`{}` is not a string", key)));
  return std::optional<std::string>{value->get<std::string>()};
}

}  // namespace channel_auto_reply_payload_detail

db::DbResult<ChannelAutoReplyPayload> decode_channel_auto_reply_payload(std::string_view text) {
  using namespace channel_auto_reply_payload_detail;
  bool repeated_key = false;
  std::set<std::string> top_keys;
  nlohmann::json::parser_callback_t watch_keys = [&](int depth, nlohmann::json::parse_event_t event,
                                                     nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      if (!top_keys.insert(parsed.get<std::string>()).second) repeated_key = true;
    }
    return true;
  };
  nlohmann::json doc = nlohmann::json::parse(text, watch_keys, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(payload_error("malformed JSON"));
  std::array<const nlohmann::json*, 8> values{};
  if (doc.is_object()) {
    if (repeated_key) return std::unexpected(payload_error("repeated key"));
    for (std::size_t i = 0; i < kPayloadKeys.size(); ++i) {
      auto it = doc.find(kPayloadKeys[i]);
      if (it != doc.end()) values[i] = &*it;
    }
  } else if (doc.is_array()) {
    if (doc.size() != kPayloadKeys.size()) return std::unexpected(payload_error("array of wrong length"));
    for (std::size_t i = 0; i < kPayloadKeys.size(); ++i) values[i] = &doc[i];
  } else {
    return std::unexpected(payload_error("not an object"));
  }
  ChannelAutoReplyPayload p;
  auto session_id = required_text(values[0], kPayloadKeys[0]);
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  auto account_id = optional_text(values[1], kPayloadKeys[1]);
  if (!account_id) return std::unexpected(std::move(account_id.error()));
  auto connector_id = required_text(values[2], kPayloadKeys[2]);
  if (!connector_id) return std::unexpected(std::move(connector_id.error()));
  auto external_id = required_text(values[3], kPayloadKeys[3]);
  if (!external_id) return std::unexpected(std::move(external_id.error()));
  std::array<std::optional<std::string>*, 4> rest = {&p.reply_policy, &p.reply_to, &p.context_ref,
                                                     &p.conversation_type};
  for (std::size_t i = 0; i < rest.size(); ++i) {
    auto value = optional_text(values[4 + i], kPayloadKeys[4 + i]);
    if (!value) return std::unexpected(std::move(value.error()));
    *rest[i] = std::move(*value);
  }
  p.session_id = std::move(*session_id);
  p.account_id = std::move(*account_id);
  p.connector_id = std::move(*connector_id);
  p.external_id = std::move(*external_id);
  return p;
}

}  // namespace hadrel::repos
