// The two destructive edits of a session's history: deleting chosen messages
// and reverting a session to one of its messages. Both reset what was derived
// from the removed messages (cursors, the compaction view and note, the user
// context, checkpoint spill files) so the next run starts consistent. Both
// take the session's exclusive guard and compaction guard, and hold its
// tool-output lock while the history changes. Synchronous: blocks the calling
// thread on SQL and file work.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_core/core_state.hpp>

namespace hadrel::core {

// Deletes the messages that exist (unknown ids are skipped), session by
// session in ascending id order, after taking the guards of every affected
// session; a refused guard deletes nothing. A failure after a session's rows
// are gone is reported with the "消息已删除，但" texts; sessions handled before
// it stay changed.
std::expected<void, std::string> delete_session_messages(const CoreState& state,
                                                         const std::vector<std::string>& message_ids);

// Deletes every message after `message_id` (oldest first by created_at), clears
// the goal, the to-do list and the cursors, drops the agent tasks created after
// the message, and resets the session's derived files, context journal and
// managed memory. Answers the number of messages removed. A failure after the
// rows changed is reported with the "会话消息已回退，但" texts.
std::expected<std::uint64_t, std::string> revert_session(const CoreState& state, std::string_view session_id,
                                                         std::string_view message_id);

}  // namespace hadrel::core
