// The repository over `messages`: the row decoder, whole and paged reads, one
// message, appends with their bookkeeping (the session's updated_at and its
// branch state), the idempotent insert of a queued input, the sync outbox
// entry of a message and deletion by id.
//
// Stateless functions over a caller-owned connection, except the process-wide
// throttle of touch_session_updated_at (safe for concurrent use). Every call
// blocks on SQL on the calling thread: asynchronous callers run them on the
// blocking pool. None opens a transaction.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_db/row.hpp>
#include <hadrel_repos/message_record.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hadrel::repos {

// Length of generated message ids.
inline constexpr std::size_t kGeneratedMessageIdLength = 12;

// A position in a session's messages: the (created_at, id) of a message.
struct MessagePageCursor {
  std::int64_t created_at = 0;
  std::string message_id{};

  bool operator==(const MessagePageCursor&) const = default;
};

// Reads the row of "SELECT * FROM messages ..." by column name. Unreadable
// JSON in tool_calls, attachments, run_hints or provider_data leaves that
// field absent; the content loses an inbound channel message header.
db::DbResult<MessageRecord> decode_message_row(const db::DbRow& row);

// Every message of the session, oldest first (created_at ascending).
db::DbResult<std::vector<MessageRecord>> list_session_messages(db::DbConnection& conn, std::string_view session_id);

// The newest `limit` messages before the cursor (all when none), returned
// oldest first; ties on created_at are broken by id.
db::DbResult<std::vector<MessageRecord>> list_session_messages_page(db::DbConnection& conn,
                                                                    std::string_view session_id,
                                                                    const std::optional<MessagePageCursor>& cursor,
                                                                    std::uint32_t limit);

// The oldest `limit` messages after the anchor message (from the start when
// none), oldest first. An anchor that is not a message of the session is
// NotFound.
db::DbResult<std::vector<MessageRecord>> list_session_messages_after(db::DbConnection& conn,
                                                                     std::string_view session_id,
                                                                     std::optional<std::string_view> anchor_message_id,
                                                                     std::uint32_t limit);

// Absent when there is no such message.
db::DbResult<std::optional<MessageRecord>> get_message(db::DbConnection& conn, std::string_view message_id);

// Content that begins with the inbound IM channel marker loses its header
// lines up to the first blank line ("\r\n\r\n", else "\n\n"); other content,
// and marked content without a blank line, is returned unchanged.
std::string strip_channel_message_header(std::string_view content);

// Stores the message (a 12-character id when empty, the current time when
// created_at is 0), touches the session and links the message into the
// session's branch; a branch failure is written to stderr only. Returns the
// message as stored. A failed touch is returned although the row stays.
db::DbResult<MessageRecord> insert_message_row(db::DbConnection& conn, MessageRecord message);
// The entry point runs and the session store append through; the same as insert_message_row.
db::DbResult<MessageRecord> append_session_message(db::DbConnection& conn, MessageRecord message);

struct QueuedMessageInsert {
  MessageRecord message{};
  bool inserted = false;  // false: the queue item was stored before and that message is returned
};

// Stores the message of a queued input once per queue id (an empty message id
// becomes "msg_<queue id>"). A second delivery of the same input (equal
// session, run, role, content and source) returns the stored message without
// touching anything but the sync mark; a different one under the same id is
// InvalidParameter "source_queue_id conflict: <id>". A blank queue id is
// InvalidParameter "source_queue_id must not be empty".
db::DbResult<QueuedMessageInsert> insert_queued_message(db::DbConnection& conn, std::string_view source_queue_id,
                                                        MessageRecord message, bool mark_for_sync);

// Records (or refreshes) the message's pending sync outbox entry; a pending
// "delete" stays a delete.
db::DbStatus mark_message_sync_dirty(db::DbConnection& conn, std::string_view message_id);

// Moves the session's updated_at to now, at most once per
// kSessionTouchIntervalMs per session in this process.
db::DbStatus touch_session_updated_at(db::DbConnection& conn, std::string_view session_id);

// Deletes the messages in chunks of at most kMessageDeleteChunkSize ids; chunks done
// before an error stay deleted. Touches neither the session nor its branch.
db::DbStatus delete_messages_by_ids(db::DbConnection& conn, std::span<const std::string> message_ids);

inline constexpr std::int64_t kSessionTouchIntervalMs = 1500;
inline constexpr std::size_t kMessageDeleteChunkSize = 900;

// The throttle behind touch_session_updated_at: the time of each session's
// last touch. Safe for concurrent use; entries are never removed.
class SessionTouchThrottle {
 public:
  // True (and the time recorded) when the session was not touched in the
  // last kSessionTouchIntervalMs before `now_ms`.
  bool admit(std::string_view session_id, std::int64_t now_ms);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::int64_t> last_touch_ms_;  // GUARDED_BY(mutex_)
};

}  // namespace hadrel::repos
