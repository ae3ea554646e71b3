#include "hadrel_db/sync_outbox_triggers.hpp"

#include <hadrel_db/statement.hpp>
#include <hadrel_db/transaction.hpp>

#include <fmt/format.h>

namespace hadrel::db {

const std::array<std::string_view, 13> kSyncOutboxTriggerNames = {
    "trg_kb_nodes_ai",  "trg_kb_nodes_au",   "trg_kb_nodes_ad",   "trg_sessions_ai", "trg_sessions_au",
    "trg_sessions_ad",  "trg_messages_ad",   "trg_artifacts_ai",  "trg_artifacts_au", "trg_artifacts_ad",
    "trg_meetings_ai",  "trg_meetings_au",   "trg_meetings_ad",
};

namespace sync_outbox_triggers_detail {

// INSERT OR REPLACE displaces the entity's pending row (unique while dirty = 1),
// so it gets a new seq and the latest op. The time has second precision.
#define HADREL_OUTBOX_CAPTURE(entity_type, entity_id, op)                                 \
  " BEGIN INSERT OR REPLACE INTO sync_outbox (entity_type, entity_id, op, dirty, created_at)" \
  " VALUES ('" entity_type "', " entity_id ", " op ", 1, CAST(strftime('%s','now') AS INTEGER) * 1000); END"

// Same order as kSyncOutboxTriggerNames.
const std::array<std::string_view, 13> kCreateTriggerSql = {
    "CREATE TRIGGER trg_kb_nodes_ai AFTER INSERT ON kb_nodes FOR EACH ROW WHEN NEW.kind = 'file'"
    HADREL_OUTBOX_CAPTURE("kb_source", "NEW.id", "'upsert'"),
    "CREATE TRIGGER trg_kb_nodes_au AFTER UPDATE ON kb_nodes FOR EACH ROW WHEN NEW.kind = 'file'"
    HADREL_OUTBOX_CAPTURE("kb_source", "NEW.id", "CASE WHEN NEW.present = 0 THEN 'delete' ELSE 'upsert' END"),
    "CREATE TRIGGER trg_kb_nodes_ad AFTER DELETE ON kb_nodes FOR EACH ROW WHEN OLD.kind = 'file'"
    HADREL_OUTBOX_CAPTURE("kb_source", "OLD.id", "'delete'"),
    "CREATE TRIGGER trg_sessions_ai AFTER INSERT ON sessions FOR EACH ROW"
    HADREL_OUTBOX_CAPTURE("session", "NEW.id", "'upsert'"),
    "CREATE TRIGGER trg_sessions_au AFTER UPDATE ON sessions FOR EACH ROW"
    HADREL_OUTBOX_CAPTURE("session", "NEW.id", "'upsert'"),
    "CREATE TRIGGER trg_sessions_ad AFTER DELETE ON sessions FOR EACH ROW"
    HADREL_OUTBOX_CAPTURE("session", "OLD.id", "'delete'"),
    "CREATE TRIGGER trg_messages_ad AFTER DELETE ON messages FOR EACH ROW"
    HADREL_OUTBOX_CAPTURE("message", "OLD.id", "'delete'"),
    "CREATE TRIGGER trg_artifacts_ai AFTER INSERT ON artifacts FOR EACH ROW"
    HADREL_OUTBOX_CAPTURE("artifact", "NEW.id", "'upsert'"),
    "CREATE TRIGGER trg_artifacts_au AFTER UPDATE ON artifacts FOR EACH ROW"
    HADREL_OUTBOX_CAPTURE("artifact", "NEW.id", "'upsert'"),
    "CREATE TRIGGER trg_artifacts_ad AFTER DELETE ON artifacts FOR EACH ROW"
    HADREL_OUTBOX_CAPTURE("artifact", "OLD.id", "'delete'"),
    "CREATE TRIGGER trg_meetings_ai AFTER INSERT ON meetings FOR EACH ROW"
    HADREL_OUTBOX_CAPTURE("meeting", "NEW.id", "'upsert'"),
    "CREATE TRIGGER trg_meetings_au AFTER UPDATE ON meetings FOR EACH ROW"
    HADREL_OUTBOX_CAPTURE("meeting", "NEW.id", "'upsert'"),
    "CREATE TRIGGER trg_meetings_ad AFTER DELETE ON meetings FOR EACH ROW"
    HADREL_OUTBOX_CAPTURE("meeting", "OLD.id", "'delete'"),
};

#undef HADREL_OUTBOX_CAPTURE

DbStatus drop_capture_triggers(DbConnection& conn) {
  for (const std::string_view name : kSyncOutboxTriggerNames) {
    // Names come from the fixed list above, never from outside input.
    auto dropped = db_execute(conn, fmt::format("DROP TRIGGER IF EXISTS {}", name));
    if (!dropped) return std::unexpected(std::move(dropped.error()));
  }
  return {};
}

DbResult<bool> has_capture_leftovers(DbConnection& conn) {
  std::string names;
  for (const std::string_view name : kSyncOutboxTriggerNames) {
    // Names come from the fixed list above, never from outside input.
    names.append(names.empty() ? "'" : ", '").append(name).append("'");
  }
  auto row = conn.query_row(fmt::format(
      "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name IN ({})) "
      "OR EXISTS (SELECT 1 FROM sync_outbox)",
      names));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return true;
  auto found = (*row)->get_i64(0);
  if (!found) return std::unexpected(std::move(found.error()));
  return *found != 0;
}

}  // namespace sync_outbox_triggers_detail

DbStatus install_sync_outbox_triggers(DbConnection& conn) {
  auto savepoint = db_savepoint(conn);
  if (!savepoint) return std::unexpected(std::move(savepoint.error()));
  // An early return drops the guard unreleased, which rolls everything back.
  if (auto dropped = sync_outbox_triggers_detail::drop_capture_triggers(conn); !dropped) return dropped;
  for (const std::string_view sql : sync_outbox_triggers_detail::kCreateTriggerSql) {
    auto created = db_execute(conn, sql);
    if (!created) return std::unexpected(std::move(created.error()));
  }
  return db_savepoint_release(std::move(*savepoint));
}

DbStatus remove_sync_outbox_triggers(DbConnection& conn) {
  // Already without triggers and with an empty outbox, the file is left
  // untouched: emptying an empty table still writes its pages.
  auto leftovers = sync_outbox_triggers_detail::has_capture_leftovers(conn);
  if (!leftovers) return std::unexpected(std::move(leftovers.error()));
  if (!*leftovers) return {};
  auto savepoint = db_savepoint(conn);
  if (!savepoint) return std::unexpected(std::move(savepoint.error()));
  if (auto dropped = sync_outbox_triggers_detail::drop_capture_triggers(conn); !dropped) return dropped;
  if (auto cleared = db_execute(conn, "DELETE FROM sync_outbox"); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  return db_savepoint_release(std::move(*savepoint));
}

}  // namespace hadrel::db
