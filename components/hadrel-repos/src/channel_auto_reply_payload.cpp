#include <hadrel_repos/channel_auto_reply_payload.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>
#include <set>

namespace hadrel::repos {

namespace channel_auto_reply_payload_detail {

// Field order of the stored object and of the array form.
constexpr std::array<std::string_view, 8> kPayloadKeys = {"sessionId", "accountId",   "connectorId", "externalId",
                                                          "replyPolicy", "replyTo", "contextRef",  "conversationType"};
// The array form may leave off the last three values.
constexpr std::size_t kMinArrayLength = 5;


std::unexpected<ChannelPayloadJsonError> payload_error(std::string message) {
  return std::unexpected(ChannelPayloadJsonError{std::move(message)});
}

std::expected<std::string, ChannelPayloadJsonError> required_text(const nlohmann::json* value, std::string_view key) {
  if (value == nullptr) return payload_error(fmt::format("missing field `{}`", key));
  if (!value->is_string()) {
    return payload_error(fmt::format("invalid type: {}, expected a string for `{}`", value->type_name(), key));
  }
  return value->get<std::string>();
}

std::expected<std::optional<std::string>, ChannelPayloadJsonError> optional_text(const nlohmann::json* value,
                                                                                 std::string_view key) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) {
    return payload_error(fmt::format("invalid type: {}, expected a string or null for `{}`", value->type_name(), key));
  }
  return std::optional<std::string>{value->get<std::string>()};
}

bool is_required_slot(std::size_t slot) { return slot == 0 || slot == 2 || slot == 3; }

// A present value of a slot: a string, or null where the value is optional.
std::expected<void, ChannelPayloadJsonError> check_type(const nlohmann::json& value, std::size_t slot) {
  if (value.is_string() || (value.is_null() && !is_required_slot(slot))) return {};
  return payload_error(fmt::format("invalid type: {}, expected a string{} for `{}`", value.type_name(),
                                   is_required_slot(slot) ? "" : " or null", kPayloadKeys[slot]));
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace channel_auto_reply_payload_detail

std::expected<ChannelAutoReplyPayload, ChannelPayloadJsonError> parse_channel_auto_reply_payload(std::string_view text) {
  namespace d = channel_auto_reply_payload_detail;
  std::optional<std::string> repeated_key;
  std::set<std::string> top_keys;
  nlohmann::json::parser_callback_t watch_keys = [&](int depth, nlohmann::json::parse_event_t event,
                                                     nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string() && !repeated_key) {
      if (!top_keys.insert(parsed.get<std::string>()).second) repeated_key = parsed.get<std::string>();
    }
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text, watch_keys);
  } catch (const nlohmann::json::exception& error) {
    return d::payload_error(error.what());
  }

  std::array<const nlohmann::json*, 8> values{};
  if (doc.is_object()) {
    if (repeated_key) return d::payload_error(fmt::format("duplicate field `{}`", *repeated_key));
    for (std::size_t i = 0; i < d::kPayloadKeys.size(); ++i) {
      auto it = doc.find(d::kPayloadKeys[i]);
      if (it != doc.end()) values[i] = &*it;
    }
    // Missing required keys are reported in field order, after the others read.
  } else if (doc.is_array()) {
    if (doc.size() < d::kMinArrayLength || doc.size() > d::kPayloadKeys.size()) {
      return d::payload_error(fmt::format("invalid length {}, expected struct ChannelAutoReplyPayload with {} to {} elements",
                                          doc.size(), d::kMinArrayLength, d::kPayloadKeys.size()));
    }
    for (std::size_t i = 0; i < doc.size(); ++i) values[i] = &doc[i];
  } else {
    return d::payload_error(fmt::format("invalid type: {}, expected struct ChannelAutoReplyPayload", doc.type_name()));
  }

  // Values present are checked first, in field order; then the missing
  // required keys are reported in field order.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == nullptr) continue;
    if (auto checked = d::check_type(*values[i], i); !checked) return std::unexpected(std::move(checked.error()));
  }
  auto session_id = d::required_text(values[0], d::kPayloadKeys[0]);
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  auto connector_id = d::required_text(values[2], d::kPayloadKeys[2]);
  if (!connector_id) return std::unexpected(std::move(connector_id.error()));
  auto external_id = d::required_text(values[3], d::kPayloadKeys[3]);
  if (!external_id) return std::unexpected(std::move(external_id.error()));

  ChannelAutoReplyPayload payload;
  payload.session_id = std::move(*session_id);
  payload.connector_id = std::move(*connector_id);
  payload.external_id = std::move(*external_id);
  // Types were checked above: these reads cannot fail.
  payload.account_id = d::optional_text(values[1], d::kPayloadKeys[1]).value_or(std::nullopt);
  payload.reply_policy = d::optional_text(values[4], d::kPayloadKeys[4]).value_or(std::nullopt);
  payload.reply_to = d::optional_text(values[5], d::kPayloadKeys[5]).value_or(std::nullopt);
  payload.context_ref = d::optional_text(values[6], d::kPayloadKeys[6]).value_or(std::nullopt);
  payload.conversation_type = d::optional_text(values[7], d::kPayloadKeys[7]).value_or(std::nullopt);
  return payload;
}

std::expected<std::string, ChannelPayloadJsonError> serialize_channel_auto_reply_payload(
    const ChannelAutoReplyPayload& payload) {
  namespace d = channel_auto_reply_payload_detail;
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["sessionId"] = payload.session_id;
  object["accountId"] = d::optional_json(payload.account_id);
  object["connectorId"] = payload.connector_id;
  object["externalId"] = payload.external_id;
  object["replyPolicy"] = d::optional_json(payload.reply_policy);
  object["replyTo"] = d::optional_json(payload.reply_to);
  object["contextRef"] = d::optional_json(payload.context_ref);
  object["conversationType"] = d::optional_json(payload.conversation_type);
  try {
    return object.dump();
  } catch (const nlohmann::json::exception& error) {
    return d::payload_error(error.what());
  }
}

db::DbResult<ChannelAutoReplyPayload> decode_channel_auto_reply_payload(std::string_view text) {
  auto payload = parse_channel_auto_reply_payload(text);
  if (!payload) return std::unexpected(db::DbError::conversion(std::move(payload.error().message)));
  return std::move(*payload);
}

db::DbResult<std::string> encode_channel_auto_reply_payload(const ChannelAutoReplyPayload& payload) {
  auto text = serialize_channel_auto_reply_payload(payload);
  if (!text) return std::unexpected(db::DbError::conversion(std::move(text.error().message)));
  return std::move(*text);
}

}  // namespace hadrel::repos
