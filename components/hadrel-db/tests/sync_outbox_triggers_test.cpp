#include <hadrel_db/connection.hpp>
#include <hadrel_db/sync_outbox_triggers.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace hadrel::db {
namespace sync_outbox_triggers_test {

// Just enough of the captured tables for the triggers to attach and fire.
constexpr std::string_view kCapturedTablesSql = R"SQL(
CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT);
CREATE TABLE messages (id TEXT PRIMARY KEY, body TEXT);
CREATE TABLE artifacts (id TEXT PRIMARY KEY, name TEXT);
CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT);
CREATE TABLE kb_nodes (
    id TEXT PRIMARY KEY, parent_id TEXT, kind TEXT NOT NULL, name TEXT NOT NULL, rel_path TEXT NOT NULL,
    present INTEGER NOT NULL DEFAULT 1, created_at INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0);
CREATE TABLE sync_outbox (
    seq INTEGER PRIMARY KEY AUTOINCREMENT, entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, op TEXT NOT NULL,
    dirty INTEGER NOT NULL DEFAULT 1, created_at INTEGER NOT NULL, synced_at INTEGER);
CREATE UNIQUE INDEX idx_outbox_pending_entity ON sync_outbox(entity_type, entity_id) WHERE dirty = 1;
)SQL";

DbConnection open_store() {
  auto conn = open_memory_connection();
  EXPECT_TRUE(conn.has_value());
  EXPECT_TRUE(conn->execute_batch(kCapturedTablesSql).has_value());
  return std::move(*conn);
}

void run(DbConnection& conn, std::string_view sql) {
  auto done = conn.execute_batch(sql);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().text();
}

using OutboxRow = std::tuple<std::string, std::string, std::string, std::int64_t>;  // type, id, op, dirty

std::vector<OutboxRow> outbox_rows(DbConnection& conn) {
  std::vector<OutboxRow> out;
  auto rows = conn.query_rows("SELECT entity_type, entity_id, op, dirty FROM sync_outbox ORDER BY seq");
  EXPECT_TRUE(rows.has_value());
  if (!rows) return out;
  for (const DbRow& row : *rows) {
    out.emplace_back(*row.get_string(0), *row.get_string(1), *row.get_string(2), *row.get_i64(3));
  }
  return out;
}

std::vector<std::string> trigger_names(DbConnection& conn) {
  std::vector<std::string> out;
  auto rows = conn.query_rows("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
  EXPECT_TRUE(rows.has_value());
  if (!rows) return out;
  for (const DbRow& row : *rows) out.push_back(*row.get_string(0));
  return out;
}

std::vector<std::string> catalogue(DbConnection& conn) {
  std::vector<std::string> out;
  auto rows = conn.query_rows("SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master ORDER BY name");
  EXPECT_TRUE(rows.has_value());
  if (!rows) return out;
  for (const DbRow& row : *rows) out.push_back(*row.get_string(0));
  return out;
}

TEST(SyncOutboxTriggers, CaptureEachEventWhenInstalled) {
  const struct {
    const char* setup;
    const char* change;
    std::vector<OutboxRow> expected;
  } cases[] = {
      {"", "INSERT INTO sessions (id) VALUES ('s1')", {{"session", "s1", "upsert", 1}}},
      {"INSERT INTO sessions (id) VALUES ('s1')", "UPDATE sessions SET title = 't' WHERE id = 's1'",
       {{"session", "s1", "upsert", 1}}},
      {"INSERT INTO sessions (id) VALUES ('s1')", "DELETE FROM sessions WHERE id = 's1'",
       {{"session", "s1", "delete", 1}}},
      {"", "INSERT INTO messages (id) VALUES ('m1')", {}},
      {"INSERT INTO messages (id) VALUES ('m1')", "UPDATE messages SET body = 'x' WHERE id = 'm1'", {}},
      {"INSERT INTO messages (id) VALUES ('m1')", "DELETE FROM messages WHERE id = 'm1'",
       {{"message", "m1", "delete", 1}}},
      {"", "INSERT INTO artifacts (id) VALUES ('a1')", {{"artifact", "a1", "upsert", 1}}},
      {"INSERT INTO artifacts (id) VALUES ('a1')", "UPDATE artifacts SET name = 'n' WHERE id = 'a1'",
       {{"artifact", "a1", "upsert", 1}}},
      {"INSERT INTO artifacts (id) VALUES ('a1')", "DELETE FROM artifacts WHERE id = 'a1'",
       {{"artifact", "a1", "delete", 1}}},
      {"", "INSERT INTO meetings (id) VALUES ('g1')", {{"meeting", "g1", "upsert", 1}}},
      {"INSERT INTO meetings (id) VALUES ('g1')", "UPDATE meetings SET title = 't' WHERE id = 'g1'",
       {{"meeting", "g1", "upsert", 1}}},
      {"INSERT INTO meetings (id) VALUES ('g1')", "DELETE FROM meetings WHERE id = 'g1'",
       {{"meeting", "g1", "delete", 1}}},
      {"", "INSERT INTO kb_nodes (id, kind, name, rel_path) VALUES ('k1', 'file', 'a', 'a')",
       {{"kb_source", "k1", "upsert", 1}}},
      {"INSERT INTO kb_nodes (id, kind, name, rel_path) VALUES ('k1', 'file', 'a', 'a')",
       "UPDATE kb_nodes SET present = 0 WHERE id = 'k1'", {{"kb_source", "k1", "delete", 1}}},
      {"INSERT INTO kb_nodes (id, kind, name, rel_path) VALUES ('k1', 'file', 'a', 'a')",
       "DELETE FROM kb_nodes WHERE id = 'k1'", {{"kb_source", "k1", "delete", 1}}},
      {"", "INSERT INTO kb_nodes (id, kind, name, rel_path) VALUES ('f1', 'folder', 'd', 'd')", {}},
      {"INSERT INTO kb_nodes (id, kind, name, rel_path) VALUES ('f1', 'folder', 'd', 'd')",
       "UPDATE kb_nodes SET present = 0 WHERE id = 'f1'", {}},
      {"INSERT INTO kb_nodes (id, kind, name, rel_path) VALUES ('f1', 'folder', 'd', 'd')",
       "DELETE FROM kb_nodes WHERE id = 'f1'", {}},
  };
  for (const auto& c : cases) {
    DbConnection conn = open_store();
    ASSERT_TRUE(install_sync_outbox_triggers(conn).has_value());
    run(conn, c.setup);
    run(conn, "DELETE FROM sync_outbox");
    run(conn, c.change);
    EXPECT_EQ(outbox_rows(conn), c.expected) << c.change;
  }
}

TEST(SyncOutboxTriggers, PendingRowIsReplacedWithNewSeqAndSecondPrecisionTime) {
  DbConnection conn = open_store();
  ASSERT_TRUE(install_sync_outbox_triggers(conn).has_value());
  run(conn, "INSERT INTO kb_nodes (id, kind, name, rel_path) VALUES ('k1', 'file', 'a', 'a')");
  run(conn, "UPDATE kb_nodes SET present = 0 WHERE id = 'k1'");
  auto first = conn.query_row("SELECT seq, op, created_at FROM sync_outbox");
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(*(*first)->get_string(1), "delete");
  EXPECT_EQ(*(*first)->get_i64(2) % 1000, 0);
  EXPECT_GT(*(*first)->get_i64(2), 0);

  run(conn, "UPDATE kb_nodes SET present = 1 WHERE id = 'k1'");
  auto second = conn.query_rows("SELECT seq, op FROM sync_outbox");
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(*(*second)[0].get_string(1), "upsert");
  EXPECT_GT(*(*second)[0].get_i64(0), *(*first)->get_i64(0));
}

TEST(SyncOutboxTriggers, SynchronisedRowsAreKeptBesideTheNewPendingRow) {
  DbConnection conn = open_store();
  ASSERT_TRUE(install_sync_outbox_triggers(conn).has_value());
  run(conn, "INSERT INTO sync_outbox (entity_type, entity_id, op, dirty, created_at) "
            "VALUES ('session', 's1', 'upsert', 0, 1000)");
  run(conn, "INSERT INTO sessions (id) VALUES ('s1')");
  EXPECT_EQ(outbox_rows(conn), (std::vector<OutboxRow>{{"session", "s1", "upsert", 0}, {"session", "s1", "upsert", 1}}));
}

TEST(SyncOutboxTriggers, RemoveDropsTriggersAndEmptiesOutbox) {
  DbConnection conn = open_store();
  ASSERT_TRUE(install_sync_outbox_triggers(conn).has_value());
  run(conn, "INSERT INTO sessions (id) VALUES ('s1')");
  run(conn, "INSERT INTO sync_outbox (entity_type, entity_id, op, dirty, created_at) "
            "VALUES ('artifact', 'a0', 'upsert', 0, 1000)");
  ASSERT_EQ(outbox_rows(conn).size(), 2u);

  ASSERT_TRUE(remove_sync_outbox_triggers(conn).has_value());
  EXPECT_TRUE(trigger_names(conn).empty());
  EXPECT_TRUE(outbox_rows(conn).empty());
  run(conn, "INSERT INTO sessions (id) VALUES ('s2'); DELETE FROM sessions WHERE id = 's1';"
            "INSERT INTO kb_nodes (id, kind, name, rel_path) VALUES ('k1', 'file', 'a', 'a')");
  EXPECT_TRUE(outbox_rows(conn).empty());
}

TEST(SyncOutboxTriggers, InstallCreatesExactlyTheThirteenNamedTriggers) {
  DbConnection conn = open_store();
  ASSERT_TRUE(install_sync_outbox_triggers(conn).has_value());
  std::vector<std::string> expected(kSyncOutboxTriggerNames.begin(), kSyncOutboxTriggerNames.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(trigger_names(conn), expected);
}

TEST(SyncOutboxTriggers, RepeatingEitherOperationKeepsTheCatalogue) {
  DbConnection conn = open_store();
  ASSERT_TRUE(install_sync_outbox_triggers(conn).has_value());
  const auto installed = catalogue(conn);
  ASSERT_TRUE(install_sync_outbox_triggers(conn).has_value());
  EXPECT_EQ(catalogue(conn), installed);

  ASSERT_TRUE(remove_sync_outbox_triggers(conn).has_value());
  const auto removed = catalogue(conn);
  ASSERT_TRUE(remove_sync_outbox_triggers(conn).has_value());
  EXPECT_EQ(catalogue(conn), removed);
  EXPECT_NE(installed, removed);
}

TEST(SyncOutboxTriggers, FailedInstallLeavesEarlierTriggersInPlace) {
  DbConnection conn = open_store();
  ASSERT_TRUE(install_sync_outbox_triggers(conn).has_value());
  // Dropping the table takes its three triggers with it; re-creating them now fails.
  run(conn, "DROP TABLE meetings");
  const auto before = trigger_names(conn);
  ASSERT_EQ(before.size(), 10u);

  auto failed = install_sync_outbox_triggers(conn);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().text().find("meetings"), std::string::npos) << failed.error().text();
  EXPECT_EQ(trigger_names(conn), before);
  // No savepoint is left open: a plain transaction can start.
  EXPECT_TRUE(conn.execute("BEGIN").has_value());
  EXPECT_TRUE(conn.execute("COMMIT").has_value());
}

TEST(SyncOutboxTriggers, FailedRemoveKeepsTriggers) {
  DbConnection conn = open_store();
  ASSERT_TRUE(install_sync_outbox_triggers(conn).has_value());
  run(conn, "DROP TABLE sync_outbox");
  ASSERT_FALSE(remove_sync_outbox_triggers(conn).has_value());
  EXPECT_EQ(trigger_names(conn).size(), 13u);
}

}  // namespace sync_outbox_triggers_test
}  // namespace hadrel::db
