// Where the answer of a run that came from an IM chat is sent, as stored in
// the payload of a channel auto-reply completion action. Plain values;
// thread-compatible.
#pragma once

#include <hadrel_db/db_error.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace hadrel::repos {

struct ChannelAutoReplyPayload {
  std::string session_id{};                      // "sessionId"
  std::optional<std::string> account_id{};       // "accountId"
  std::string connector_id{};                    // "connectorId"
  std::string external_id{};                     // "externalId"
  std::optional<std::string> reply_policy{};     // "replyPolicy"
  std::optional<std::string> reply_to{};         // "replyTo"
  std::optional<std::string> context_ref{};      // "contextRef"
  std::optional<std::string> conversation_type{};  // "conversationType"

  bool operator==(const ChannelAutoReplyPayload&) const = default;
};

// An object (keys in any order, unknown keys ignored, a repeated key an error)
// or an array of the eight values in field order. sessionId, connectorId and
// externalId are required texts; the others are texts, absent when missing or
// null. Malformed JSON, trailing text or a missing required key is a
// Conversion error.
db::DbResult<ChannelAutoReplyPayload> decode_channel_auto_reply_payload(std::string_view text);

}  // namespace hadrel::repos
