// Reads of the per-run tables `run_feedback` (the user's verdict on a run) and
// `run_completion_actions` (the channel auto-reply target of a run). None
// writes.
//
// Stateless functions over a caller-owned connection; thread-safe as far as
// each connection is used by one thread at a time. Every call blocks on SQL:
// asynchronous callers run them on the blocking pool.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_db/row.hpp>
#include <hadrel_repos/channel_auto_reply_payload.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

// The kind and action key of the channel auto-reply completion action.
inline constexpr std::string_view kChannelAutoReplyActionKind = "channel_auto_reply";

struct RunFeedbackRecord {
  std::string run_id{};
  std::string session_id{};
  std::optional<std::string> message_id{};
  bool positive = false;
  std::vector<std::string> reason_ids{};
  std::optional<std::string> comment{};
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const RunFeedbackRecord&) const = default;
};

// By position from a selection of run_id, session_id, message_id, positive,
// reason_ids_json, comment, created_at, updated_at. A reason list that is not
// a JSON array of strings reads as empty; every other column is strict.
db::DbResult<RunFeedbackRecord> decode_run_feedback_row(const db::DbRow& row);

// The session's feedback rows by updated_at ascending, without limit.
db::DbResult<std::vector<RunFeedbackRecord>> list_session_run_feedback(db::DbConnection& conn,
                                                                       std::string_view session_id);

// Absent when the run has no feedback.
db::DbResult<std::optional<RunFeedbackRecord>> get_run_feedback(db::DbConnection& conn, std::string_view run_id);

// Absent when the run has no channel auto-reply action; a payload that does
// not decode is a Conversion error.
db::DbResult<std::optional<ChannelAutoReplyPayload>> get_channel_auto_reply_action(db::DbConnection& conn,
                                                                                   std::string_view run_id);

}  // namespace hadrel::repos
