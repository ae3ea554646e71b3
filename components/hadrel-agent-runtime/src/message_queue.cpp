#include <hadrel_agent_runtime/message_queue.hpp>

#include <algorithm>
#include <map>
#include <mutex>

#include <hadrel_agent_runtime/running_runs.hpp>
#include <hadrel_db/transaction.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_runtime {
namespace message_queue_detail {

using types::RunInputMode;

constexpr std::string_view kSelectColumns =
    "SELECT id, session_id, run_id, mode, text, position, priority, revision, created_at, updated_at "
    "FROM run_input_queue ";
constexpr std::string_view kOrder = " ORDER BY priority DESC, position ASC, created_at ASC, id ASC";
constexpr std::size_t kItemIdLength = 21;

std::string select_sql(std::string_view where) {
  std::string sql(kSelectColumns);
  sql += where;
  sql += kOrder;
  return sql;
}

// Stored words of older writers are read too; anything unknown is steer.
RunInputMode stored_mode(std::string_view word) {
  if (word == "followUp" || word == "follow_up") return RunInputMode::follow_up;
  if (word == "nextTurn" || word == "next_turn" || word == "next") return RunInputMode::next_turn;
  return RunInputMode::steer;
}

db::DbResult<RunInputQueueItem> decode_row(const db::DbRow& row) {
  RunInputQueueItem item;
  auto text_at = [&](std::size_t i, std::string& out) -> db::DbStatus {
    auto v = row.get_string(i);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  auto int_at = [&](std::size_t i, std::int64_t& out) -> db::DbStatus {
    auto v = row.get_i64(i);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  };
  std::string mode;
  if (auto s = text_at(0, item.id); !s) return std::unexpected(s.error());
  if (auto s = text_at(1, item.session_id); !s) return std::unexpected(s.error());
  auto run_id = row.get_opt_string(2);
  if (!run_id) return std::unexpected(run_id.error());
  item.run_id = std::move(*run_id);
  if (auto s = text_at(3, mode); !s) return std::unexpected(s.error());
  item.mode = stored_mode(mode);
  if (auto s = text_at(4, item.text); !s) return std::unexpected(s.error());
  for (auto [i, field] : {std::pair{5u, &item.position}, std::pair{6u, &item.priority}, std::pair{7u, &item.revision},
                          std::pair{8u, &item.created_at}, std::pair{9u, &item.updated_at}}) {
    if (auto s = int_at(i, *field); !s) return std::unexpected(s.error());
  }
  return item;
}

db::DbResult<std::vector<RunInputQueueItem>> query_items(db::DbConnection& conn, const std::string& sql,
                                                         db::DbParams params) {
  auto rows = conn.query_rows(sql, std::move(params));
  if (!rows) return std::unexpected(rows.error());
  std::vector<RunInputQueueItem> items;
  items.reserve(rows->size());
  for (const auto& row : *rows) {
    auto item = decode_row(row);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

db::DbParams text_params(std::initializer_list<std::string_view> texts) {
  db::DbParams params;
  for (auto t : texts) params.push_back(db::DbValue::text(std::string(t)));
  return params;
}

bool bound(const std::optional<std::string>& run_id) { return run_id && !util::is_blank(*run_id); }

std::string_view mode_word(RunInputMode mode) { return repos::run_input_mode_json_word(mode); }

struct Snapshots {
  std::mutex mutex;
  std::map<std::string, std::vector<RunInputQueueItem>, std::less<>> by_session;
};

Snapshots& snapshots() {
  static Snapshots instance;
  return instance;
}

std::expected<RunInputQueueItem, std::string> reload_item(db::DbConnection& conn, std::string_view session_id,
                                                          std::string_view item_id, std::string_view gone) {
  auto items = load_run_input_queue(conn, session_id);
  if (!items) return std::unexpected(items.error().text());
  auto found = std::ranges::find(*items, item_id, &RunInputQueueItem::id);
  if (found == items->end()) return std::unexpected(std::string(gone));
  return std::move(*found);
}

// The named run must belong to the session and still be active, or be running here.
std::expected<void, std::string> check_named_run(db::DbConnection& conn, std::string_view session_id,
                                                 std::string_view run_id) {
  auto run = repos::get_agent_run(conn, run_id);
  if (!run) return std::unexpected(run.error().text());
  if (*run && (*run)->session_id != session_id) return std::unexpected(std::string(kRunInputRunOfOtherSession));
  if (*run && !repos::run_status_is_terminal((*run)->status)) return {};
  if (is_run_registered(run_id, session_id)) return {};
  return std::unexpected(std::string(*run ? kRunInputRunEnded : kRunInputRunNotStarted));
}

}  // namespace message_queue_detail

std::expected<types::RunInputMode, std::string> parse_run_input_mode(std::optional<std::string_view> text) {
  using types::RunInputMode;
  if (!text) return RunInputMode::follow_up;
  const std::string_view trimmed = util::trim_unicode(*text);
  if (trimmed == "steer") return RunInputMode::steer;
  if (trimmed == "followUp" || trimmed == "follow_up") return RunInputMode::follow_up;
  if (trimmed == "nextTurn" || trimmed == "next" || trimmed == "next_turn") return RunInputMode::next_turn;
  const std::string lower = util::ascii_lower(trimmed);
  if (lower == "steer") return RunInputMode::steer;
  if (lower == "followup" || lower == "follow_up" || lower == "follow-up") return RunInputMode::follow_up;
  if (lower == "next" || lower == "nextturn" || lower == "next_turn") return RunInputMode::next_turn;
  return std::unexpected("unsupported run input mode: " + std::string(*text));
}

db::DbResult<std::vector<RunInputQueueItem>> load_run_input_queue(db::DbConnection& conn,
                                                                  std::string_view session_id) {
  namespace d = message_queue_detail;
  static const std::string sql = d::select_sql("WHERE session_id = ?");
  return d::query_items(conn, sql, d::text_params({session_id}));
}

std::expected<FoundRunInput, std::string> find_run_input_item(db::DbConnection& conn, std::string_view session_id,
                                                              std::string_view item_id,
                                                              std::int64_t expected_revision) {
  auto items = load_run_input_queue(conn, session_id);
  if (!items) return std::unexpected(items.error().text());
  auto found = std::ranges::find(*items, item_id, &RunInputQueueItem::id);
  if (found == items->end()) return std::unexpected(std::string(kRunInputNotFound));
  if (found->revision != expected_revision) return std::unexpected(std::string(kRunInputRevisionConflict));
  if (found->priority >= kDispatchedRunInputPriority) return std::unexpected(std::string(kRunInputAlreadyDispatched));
  const auto index = static_cast<std::size_t>(found - items->begin());
  return FoundRunInput{std::move(*items), index};
}

RunInputResult steer_run_input_now(db::DbConnection& conn, std::string_view session_id, std::string_view item_id,
                                   std::int64_t expected_revision, std::string_view run_id) {
  namespace d = message_queue_detail;
  if (util::is_blank(run_id)) return std::unexpected(std::string(kRunInputNoRun));
  auto found = find_run_input_item(conn, session_id, item_id, expected_revision);
  if (!found) return std::unexpected(std::move(found.error()));
  const RunInputQueueItem& item = found->items[found->index];
  if (d::bound(item.run_id) && *item.run_id != run_id) return std::unexpected(std::string(kRunInputItemOfOtherRun));

  // Ahead of every row handed over earlier.
  std::optional<std::int64_t> lowest;
  for (const auto& other : found->items) {
    if (other.priority >= kDispatchedRunInputPriority) lowest = std::min(lowest.value_or(other.position), other.position);
  }
  const std::int64_t position = lowest.value_or(0) - kRunInputPositionStep;
  const std::int64_t now = util::now_unix_ms();
  auto changed = conn.execute_cached_with(
      "UPDATE run_input_queue SET run_id = ?, mode = 'steer', priority = ?, position = ?, revision = revision + 1, "
      "updated_at = ? WHERE id = ? AND session_id = ? AND revision = ?",
      run_id, kDispatchedRunInputPriority, position, now, item_id, session_id, expected_revision);
  if (!changed) return std::unexpected(changed.error().text());
  if (*changed != 1) return std::unexpected(std::string(kRunInputRevisionConflict));
  return d::reload_item(conn, session_id, item_id, kRunInputTakenByAgent);
}

RunInputResult add_run_input(db::DbConnection& conn, const NewRunInput& input) {
  namespace d = message_queue_detail;
  if (util::is_blank(input.text)) return std::unexpected(std::string(kRunInputEmpty));
  auto mode = parse_run_input_mode(input.mode ? std::optional<std::string_view>(*input.mode) : std::nullopt);
  if (!mode) return std::unexpected(std::move(mode.error()));
  std::optional<std::string> run_id;
  if (d::bound(input.run_id)) {
    if (auto checked = d::check_named_run(conn, input.session_id, *input.run_id); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    run_id = input.run_id;
  }
  const std::string id =
      input.item_id.empty() ? util::generate_nanoid(util::kNanoidAlphabet, d::kItemIdLength) : input.item_id;
  auto next = conn.query_row_cached("SELECT COALESCE(MAX(position), 0) + ? FROM run_input_queue WHERE session_id = ?",
                                    [&] {
                                      db::DbParams p;
                                      p.push_back(db::DbValue::integer(kRunInputPositionStep));
                                      p.push_back(db::DbValue::text(input.session_id));
                                      return p;
                                    }());
  if (!next) return std::unexpected(next.error().text());
  auto position = (*next)->get_i64(0);
  if (!position) return std::unexpected(position.error().text());
  const std::int64_t now = util::now_unix_ms();
  auto inserted = conn.execute_cached_with(
      "INSERT OR REPLACE INTO run_input_queue (id, session_id, run_id, mode, text, position, priority, revision, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id, input.session_id, run_id, d::mode_word(*mode), input.text, *position, std::int64_t{0}, std::int64_t{1}, now,
      now);
  if (!inserted) return std::unexpected(inserted.error().text());
  return d::reload_item(conn, input.session_id, id, kRunInputNotFound);
}

RunInputResult edit_run_input(db::DbConnection& conn, std::string_view session_id, std::string_view item_id,
                              std::int64_t expected_revision, std::string_view text,
                              std::optional<std::string_view> mode) {
  namespace d = message_queue_detail;
  if (util::is_blank(text)) return std::unexpected(std::string(kRunInputEmpty));
  auto parsed = parse_run_input_mode(mode);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto found = find_run_input_item(conn, session_id, item_id, expected_revision);
  if (!found) return std::unexpected(std::move(found.error()));
  auto changed = conn.execute_cached_with(
      "UPDATE run_input_queue SET text = ?, mode = ?, revision = revision + 1, updated_at = ? "
      "WHERE id = ? AND session_id = ? AND revision = ?",
      text, d::mode_word(*parsed), util::now_unix_ms(), item_id, session_id, expected_revision);
  if (!changed) return std::unexpected(changed.error().text());
  if (*changed != 1) return std::unexpected(std::string(kRunInputRevisionConflict));
  // Gone right after the edit: the run took it in between.
  return d::reload_item(conn, session_id, item_id, kRunInputTakenByAgent);
}

std::expected<std::vector<RunInputQueueItem>, std::string> reorder_run_input(
    db::DbConnection& conn, std::string_view session_id, std::string_view item_id, std::int64_t expected_revision,
    std::optional<std::string_view> before_id, std::optional<std::string_view> after_id) {
  if (before_id.has_value() == after_id.has_value()) return std::unexpected(std::string(kRunInputOneReference));
  auto found = find_run_input_item(conn, session_id, item_id, expected_revision);
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<RunInputQueueItem> order = std::move(found->items);
  RunInputQueueItem moved = std::move(order[found->index]);
  order.erase(order.begin() + static_cast<std::ptrdiff_t>(found->index));
  const std::string_view reference = before_id ? *before_id : *after_id;
  auto anchor = std::ranges::find(order, reference, &RunInputQueueItem::id);
  if (anchor == order.end()) return std::unexpected(std::string(kRunInputReferenceMoved));
  order.insert(before_id ? anchor : std::next(anchor), std::move(moved));

  auto tx = db::DbTransaction::begin(conn);
  if (!tx) return std::unexpected(tx.error().text());
  const std::int64_t now = util::now_unix_ms();
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto& row = order[i];
    const std::int64_t position = static_cast<std::int64_t>(i + 1) * kRunInputPositionStep;
    // Only the moved row counts as changed; the others keep revision and time.
    const bool is_moved = row.id == item_id;
    const std::int64_t revision = is_moved ? row.revision + 1 : row.revision;
    const std::int64_t updated_at = is_moved ? now : row.updated_at;
    auto changed = conn.execute_cached_with(
        "UPDATE run_input_queue SET position = ?, revision = ?, updated_at = ? "
        "WHERE id = ? AND session_id = ? AND revision = ?",
        position, revision, updated_at, row.id, session_id, row.revision);
    if (!changed) return std::unexpected(changed.error().text());
    if (*changed != 1) return std::unexpected(queue_order_conflict_error());
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error().text());
  auto reloaded = load_run_input_queue(conn, session_id);
  if (!reloaded) return std::unexpected(reloaded.error().text());
  return std::move(*reloaded);
}

db::DbResult<std::uint64_t> delete_run_input_item(db::DbConnection& conn, std::string_view item_id) {
  return conn.execute_cached_with("DELETE FROM run_input_queue WHERE id = ?", item_id);
}

db::DbResult<std::uint64_t> clear_run_input_queue(db::DbConnection& conn, std::string_view session_id) {
  return conn.execute_cached_with("DELETE FROM run_input_queue WHERE session_id = ?", session_id);
}

db::DbResult<std::vector<RunInputQueueItem>> take_run_inputs(db::DbConnection& conn, std::string_view session_id,
                                                             std::string_view run_id, types::RunInputMode mode,
                                                             bool all) {
  namespace d = message_queue_detail;
  auto items = load_run_input_queue(conn, session_id);
  if (!items) return std::unexpected(items.error());
  const bool whole_session = mode == types::RunInputMode::next_turn;
  std::vector<RunInputQueueItem> taken;
  for (auto& item : *items) {
    if (item.mode != mode) continue;
    if (!whole_session && d::bound(item.run_id) && *item.run_id != run_id) continue;
    auto deleted =
        conn.execute_cached_with("DELETE FROM run_input_queue WHERE id = ? AND revision = ?", item.id, item.revision);
    if (!deleted) return std::unexpected(deleted.error());
    if (*deleted != 1) continue;
    taken.push_back(std::move(item));
    if (!whole_session && !all) break;
  }
  return taken;
}

db::DbResult<bool> has_waiting_steer_input(db::DbConnection& conn, std::string_view session_id) {
  auto row = conn.query_row_cached(
      "SELECT EXISTS(SELECT 1 FROM run_input_queue WHERE session_id = ? AND mode = 'steer')",
      message_queue_detail::text_params({session_id}));
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  auto exists = (*row)->get_i64(0);
  if (!exists) return std::unexpected(exists.error());
  return *exists != 0;
}

db::DbResult<std::vector<OrphanedRunInput>> sweep_orphaned_run_inputs(db::DbConnection& conn) {
  auto rows = conn.query_rows(
      "SELECT q.id, q.session_id, q.run_id FROM run_input_queue q WHERE q.run_id IS NOT NULL AND TRIM(q.run_id) != '' "
      "AND q.mode != 'nextTurn' AND NOT EXISTS ( SELECT 1 FROM agent_runs active WHERE active.run_id = q.run_id AND "
      "active.session_id = q.session_id AND active.status NOT IN ( 'succeeded', 'failed', 'cancelled', 'timed_out', "
      "'lost', 'needs_reconciliation' ) )");
  if (!rows) return std::unexpected(rows.error());
  std::vector<OrphanedRunInput> removed;
  for (const auto& row : *rows) {
    OrphanedRunInput orphan;
    for (auto [i, field] : {std::pair{0u, &orphan.id}, std::pair{1u, &orphan.session_id}, std::pair{2u, &orphan.run_id}}) {
      auto text = row.get_string(i);
      if (!text) return std::unexpected(text.error());
      *field = std::move(*text);
    }
    // The run may have no active row yet while it starts in this process.
    if (is_run_registered(orphan.run_id, orphan.session_id)) continue;
    auto deleted = delete_run_input_item(conn, orphan.id);
    if (!deleted) return std::unexpected(deleted.error());
    removed.push_back(std::move(orphan));
  }
  return removed;
}

std::expected<void, std::string> refresh_run_input_queue_snapshot(db::DbConnection& conn,
                                                                  std::string_view session_id) {
  auto items = load_run_input_queue(conn, session_id);
  if (!items) return std::unexpected(items.error().text());
  auto& s = message_queue_detail::snapshots();
  std::lock_guard guard(s.mutex);
  if (items->empty()) {
    if (auto found = s.by_session.find(session_id); found != s.by_session.end()) s.by_session.erase(found);
  } else {
    s.by_session.insert_or_assign(std::string(session_id), std::move(*items));
  }
  return {};
}

std::optional<std::vector<RunInputQueueItem>> run_input_queue_snapshot(std::string_view session_id) {
  auto& s = message_queue_detail::snapshots();
  std::lock_guard guard(s.mutex);
  auto found = s.by_session.find(session_id);
  if (found == s.by_session.end()) return std::nullopt;
  return found->second;
}

std::string queue_order_conflict_error() { return std::string(kRunInputOrderConflict); }

}  // namespace hadrel::agent_runtime
