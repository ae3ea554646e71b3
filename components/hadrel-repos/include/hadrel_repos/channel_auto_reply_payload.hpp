// Where the answer of a run that came from an IM chat is sent: the JSON
// document kept in the `payload_json` of a run's reply target and of a channel
// auto-reply completion action. Plain values; thread-compatible.
#pragma once

#include <hadrel_db/db_error.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::repos {

struct ChannelAutoReplyPayload {
  std::string session_id{};                        // "sessionId"
  std::optional<std::string> account_id{};         // "accountId"
  std::string connector_id{};                      // "connectorId"
  std::string external_id{};                       // "externalId"
  std::optional<std::string> reply_policy{};       // "replyPolicy"
  std::optional<std::string> reply_to{};           // "replyTo"
  std::optional<std::string> context_ref{};        // "contextRef"
  std::optional<std::string> conversation_type{};  // "conversationType"

  bool operator==(const ChannelAutoReplyPayload&) const = default;
};

// Why a payload text did not read or a payload did not write.
struct ChannelPayloadJsonError {
  std::string message;
};

// One JSON value with white space only around it: an object (keys in any
// order, unknown keys skipped, a repeated key an error; sessionId, connectorId
// and externalId required strings, the others strings or null) or an array of
// the values in field order holding at least the first five (through
// replyPolicy); a null optional value is absent.
std::expected<ChannelAutoReplyPayload, ChannelPayloadJsonError> parse_channel_auto_reply_payload(std::string_view text);

// Compact JSON with all eight keys in field order; absent values as null. Fails
// only on text that is not valid UTF-8.
std::expected<std::string, ChannelPayloadJsonError> serialize_channel_auto_reply_payload(
    const ChannelAutoReplyPayload& payload);

// The two above with their error as a Conversion DbError
// ("conversion failure: <reader's message>"), as the stores report it.
db::DbResult<ChannelAutoReplyPayload> decode_channel_auto_reply_payload(std::string_view text);
db::DbResult<std::string> encode_channel_auto_reply_payload(const ChannelAutoReplyPayload& payload);

}  // namespace hadrel::repos
