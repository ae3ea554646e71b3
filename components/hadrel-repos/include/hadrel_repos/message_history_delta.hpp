// A caller's copy of a session's messages brought up to date: the messages
// stored since it was read are appended, and anything else (a removed or
// replaced message, one stored out of order) reads the whole history again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_db/connection.hpp>
#include <hadrel_repos/message_record.hpp>

namespace hadrel::repos {

// Where a copy of a session's messages stands: how many it holds, the store's
// highest row number among them with that row's message id, and the
// created_at of its last message.
struct MessageHistoryMark {
  std::uint64_t count = 0;
  std::int64_t max_row = 0;
  std::string max_row_id{};
  std::int64_t last_created_at = 0;
  // The store's change counter as the copy was read in a snapshot of its own;
  // while it has not moved, the copy is known to be whole without a count.
  std::optional<std::uint32_t> data_version{};

  bool operator==(const MessageHistoryMark&) const = default;
};

struct MessageHistoryDelta {
  bool full = false;  // `messages` is the whole history, else only what follows the mark
  std::vector<MessageRecord> messages;
  MessageHistoryMark mark;
};

// The whole history when `mark` is absent or no longer describes the start of
// the session's messages; else the messages stored after it, in the order of
// list_session_messages.
db::DbResult<MessageHistoryDelta> read_session_messages_since(db::DbConnection& conn, std::string_view session_id,
                                                              const std::optional<MessageHistoryMark>& mark);

// Applies a delta to the copy it was read for.
void apply_message_history_delta(std::vector<MessageRecord>& history, MessageHistoryDelta delta);

}  // namespace hadrel::repos
