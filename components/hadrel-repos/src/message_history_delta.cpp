#include <hadrel_repos/message_history_delta.hpp>

#include <algorithm>

#include <hadrel_db/write_scope.hpp>
#include <hadrel_repos/messages_repo.hpp>

#include "repo_support.hpp"

namespace hadrel::repos {
namespace message_history_delta_detail {

struct RowedMessage {
  std::int64_t row = 0;
  MessageRecord message;
};

db::DbResult<RowedMessage> decode_rowed_message(const db::DbRow& row) {
  HADREL_REPOS_TRY(number, row.get_i64(0));
  HADREL_REPOS_TRY(message, decode_message_row(row));
  return RowedMessage{number, std::move(message)};
}

// The same order as list_session_messages: its index orders ties by row number.
constexpr std::string_view kAllSql =
    "SELECT rowid AS message_row, * FROM messages WHERE session_id = ? ORDER BY created_at ASC";
// Rows past the mark are found by row id, so a refresh reads only the tail of
// the table instead of walking the session's whole index; ties on created_at
// keep the index's row order.
constexpr std::string_view kAfterSql =
    "SELECT rowid AS message_row, * FROM messages NOT INDEXED WHERE rowid > ? AND session_id = ? "
    "ORDER BY created_at ASC, rowid ASC";
constexpr std::string_view kCountSql = "SELECT count(*) FROM messages WHERE session_id = ?";

// Moves the mark's highest row onto `row` when it is past it (or the mark has none yet).
void note_row(MessageHistoryMark& mark, std::int64_t row, const std::string& id) {
  if (row > mark.max_row || mark.max_row_id.empty()) {
    mark.max_row = row;
    mark.max_row_id = id;
  }
}

// The rows stored after the copy's mark, appended to it.
MessageHistoryDelta delta_of(std::vector<RowedMessage> rows, MessageHistoryMark mark) {
  MessageHistoryDelta delta;
  mark.count += rows.size();
  delta.messages.reserve(rows.size());
  for (auto& row : rows) {
    note_row(mark, row.row, row.message.id);
    delta.messages.push_back(std::move(row.message));
  }
  if (!delta.messages.empty()) mark.last_created_at = delta.messages.back().created_at;
  delta.mark = std::move(mark);
  return delta;
}

// The whole history is decoded straight into a vector sized from the count
// (taken in the same snapshot): a long session's rows are not held twice, nor
// in a vector that doubled its way up to them.
db::DbResult<MessageHistoryDelta> read_all(db::DbConnection& conn, std::string_view session_id) {
  HADREL_REPOS_TRY(count_row, conn.query_row_cached(kCountSql, db::DbParams{db::DbValue::text(std::string(session_id))}));
  MessageHistoryDelta delta;
  delta.full = true;
  if (count_row) {
    HADREL_REPOS_TRY(count, count_row->get_i64(0));
    if (count > 0) delta.messages.reserve(static_cast<std::size_t>(count));
  }
  MessageHistoryMark& mark = delta.mark;
  HADREL_REPOS_CHECK(repo_support::for_each_row(
      conn, kAllSql, db::db_params(session_id), [&](const db::DbRow& row) -> db::DbStatus {
        HADREL_REPOS_TRY(number, row.get_i64(0));
        HADREL_REPOS_TRY(message, decode_message_row(row));
        note_row(mark, number, message.id);
        delta.messages.push_back(std::move(message));
        return {};
      }));
  mark.count = delta.messages.size();
  if (!delta.messages.empty()) mark.last_created_at = delta.messages.back().created_at;
  return delta;
}

// Whether the rows up to the mark are still exactly the copy's: no message
// removed (the count), none replaced at the highest row (its id).
db::DbResult<bool> mark_holds(db::DbConnection& conn, std::string_view session_id, const MessageHistoryMark& mark,
                              std::uint64_t appended) {
  HADREL_REPOS_TRY(count_row, conn.query_row_cached(kCountSql, db::DbParams{db::DbValue::text(std::string(session_id))}));
  if (!count_row) return false;
  HADREL_REPOS_TRY(count, count_row->get_i64(0));
  if (count < 0 || static_cast<std::uint64_t>(count) != mark.count + appended) return false;
  if (mark.count == 0) return true;
  HADREL_REPOS_TRY(id_row, conn.query_row_cached("SELECT id FROM messages WHERE rowid = ? AND session_id = ?",
                                                 db::DbParams{db::DbValue::integer(mark.max_row),
                                                              db::DbValue::text(std::string(session_id))}));
  if (!id_row) return false;
  HADREL_REPOS_TRY(id, id_row->get_string(0));
  return id == mark.max_row_id;
}

// Nothing was committed since the mark's snapshot: the counter is read after
// the tail query, which took the read lock and so saw other writers' commits.
bool store_unchanged(const db::DbConnection& conn, const MessageHistoryMark& mark) {
  return mark.data_version && conn.main_data_version() == mark.data_version;
}

// The delta without a snapshot of its own.
db::DbResult<MessageHistoryDelta> read_delta(db::DbConnection& conn, std::string_view session_id,
                                             const std::optional<MessageHistoryMark>& mark) {
  if (!mark) return read_all(conn, session_id);
  HADREL_REPOS_TRY(rows, repo_support::read_row_list(conn, kAfterSql, db::db_params(mark->max_row, session_id),
                                                     decode_rowed_message));
  const bool in_order = std::all_of(rows.begin(), rows.end(), [&](const RowedMessage& row) {
    return row.message.created_at >= mark->last_created_at;
  });
  if (!in_order) return read_all(conn, session_id);
  if (!store_unchanged(conn, *mark)) {
    HADREL_REPOS_TRY(holds, mark_holds(conn, session_id, *mark, rows.size()));
    if (!holds) return read_all(conn, session_id);
  }
  return delta_of(std::move(rows), *mark);
}

}  // namespace message_history_delta_detail

db::DbResult<MessageHistoryDelta> read_session_messages_since(db::DbConnection& conn, std::string_view session_id,
                                                              const std::optional<MessageHistoryMark>& mark) {
  namespace d = message_history_delta_detail;
  return db::run_db_call([&]() -> db::DbResult<MessageHistoryDelta> {
    // The reads below see one state of the store, and take its read lock once
    // rather than once per statement.
    std::optional<db::DbTransaction> snapshot;
    if (!db::db_in_transaction(conn)) {
      HADREL_REPOS_TRY(begun, db::DbTransaction::begin(conn));
      snapshot.emplace(std::move(begun));
    }
    // Taken before the reads, so any commit they could miss moves it; a
    // caller's transaction may still change or roll back what is read: no counter then.
    const std::optional<std::uint32_t> version = snapshot ? conn.main_data_version() : std::nullopt;
    std::optional<MessageHistoryMark> usable = mark;
    if (usable && !snapshot) usable->data_version.reset();
    auto delta = d::read_delta(conn, session_id, usable);
    if (!delta) return delta;
    if (snapshot) HADREL_REPOS_CHECK(snapshot->commit());
    delta->mark.data_version = version;
    return delta;
  });
}


void apply_message_history_delta(std::vector<MessageRecord>& history, MessageHistoryDelta delta) {
  if (delta.full) {
    history = std::move(delta.messages);
    return;
  }
  history.insert(history.end(), std::make_move_iterator(delta.messages.begin()),
                 std::make_move_iterator(delta.messages.end()));
}

}  // namespace hadrel::repos
