#include <hadrel_db/connection.hpp>
#include <hadrel_db/schema_personal_exec.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hadrel::db {
namespace schema_personal_exec_test {

DbConnection open_store() {
  auto conn = open_memory_connection();
  EXPECT_TRUE(conn.has_value());
  EXPECT_TRUE(conn->execute("PRAGMA foreign_keys=ON").has_value());
  EXPECT_TRUE(conn->execute("CREATE TABLE sessions (id TEXT PRIMARY KEY)").has_value());
  return std::move(*conn);
}

// What the migration does for this group: the base statements, then the added
// columns with a duplicate column counted as done.
void upgrade(DbConnection& conn) {
  auto base = conn.execute_batch(kPersonalExecSchemaSql);
  ASSERT_TRUE(base.has_value()) << base.error().text();
  for (const std::string_view sql : kPersonalExecAddedColumns) {
    auto added = conn.execute(sql);
    if (!added) {
      EXPECT_NE(added.error().text().find("duplicate column"), std::string::npos) << added.error().text();
    }
  }
}

std::vector<std::string> names_of(DbConnection& conn, std::string_view type) {
  std::vector<std::string> out;
  auto rows = conn.query_rows(
      "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY rowid",
      DbParams{DbValue::text(std::string(type))});
  EXPECT_TRUE(rows.has_value());
  if (!rows) return out;
  for (const DbRow& row : *rows) out.push_back(*row.get_string(0));
  return out;
}

void run(DbConnection& conn, std::string_view sql) {
  auto done = conn.execute_batch(sql);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().text();
}

TEST(SchemaPersonalExec, CreatesFifteenTablesAndFourIndexesIdempotently) {
  DbConnection conn = open_store();
  upgrade(conn);
  const std::vector<std::string> tables{
      "sessions",
      "personal_execution_session_map",
      "personal_execution_receipts",
      "personal_execution_event_streams",
      "personal_execution_events",
      "personal_execution_event_aliases",
      "personal_execution_event_projections",
      "personal_execution_artifact_handles",
      "personal_execution_cloud_streams",
      "personal_execution_cloud_events",
      "personal_execution_cloud_aliases",
      "personal_execution_cloud_artifacts",
      "personal_execution_controls",
      "personal_execution_outbox",
      "personal_execution_cloud_controls",
      "personal_execution_cloud_artifact_metadata_cursors",
  };
  const std::vector<std::string> indexes{
      "idx_personal_execution_receipts_session",
      "idx_personal_cloud_artifact_session",
      "idx_personal_execution_outbox_session",
      "idx_personal_cloud_controls_dispatch",
  };
  EXPECT_EQ(names_of(conn, "table"), tables);
  EXPECT_EQ(names_of(conn, "index"), indexes);
  upgrade(conn);
  EXPECT_EQ(names_of(conn, "table"), tables);
  EXPECT_EQ(names_of(conn, "index"), indexes);
}

TEST(SchemaPersonalExec, AddedColumnsReachOlderFilesWithTheirDefaults) {
  DbConnection conn = open_store();
  // The layouts before the added columns existed.
  run(conn, R"SQL(
    CREATE TABLE personal_execution_receipts (
        authority_id TEXT NOT NULL, target_id TEXT NOT NULL, request_id TEXT NOT NULL, tenant_id TEXT NOT NULL,
        authorization_revision INTEGER NOT NULL, cloud_session_id TEXT NOT NULL, cloud_run_id TEXT NOT NULL,
        local_session_id TEXT NOT NULL, local_run_id TEXT NOT NULL, payload_digest TEXT NOT NULL,
        input_json TEXT NOT NULL, acceptance TEXT NOT NULL, accepted_at INTEGER, queue_accepted_at INTEGER,
        safe_code TEXT, revision INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
        PRIMARY KEY (authority_id, target_id, request_id));
    INSERT INTO personal_execution_receipts VALUES
        ('a', 't', 'r', 'ten', 1, 'cs', 'cr', 'ls', 'lr', 'pd', '{}', 'accepted', NULL, NULL, NULL, 1, 1, 1);
    CREATE TABLE personal_execution_cloud_events (
        authority_id TEXT NOT NULL, target_id TEXT NOT NULL, request_id TEXT NOT NULL, seq BIGINT NOT NULL,
        event_id TEXT NOT NULL, event_digest TEXT NOT NULL, event_at BIGINT NOT NULL, generation BIGINT,
        projected_json TEXT, omission_reason TEXT, wire_bytes BIGINT NOT NULL,
        PRIMARY KEY (authority_id, target_id, request_id, seq));
    INSERT INTO personal_execution_cloud_events VALUES ('a', 't', 'r', 1, 'e', 'd', 5, NULL, NULL, NULL, 9);
    CREATE TABLE personal_execution_cloud_streams (
        authority_id TEXT NOT NULL, target_id TEXT NOT NULL, request_id TEXT NOT NULL,
        last_seq BIGINT NOT NULL DEFAULT 0, PRIMARY KEY (authority_id, target_id, request_id));
    CREATE TABLE personal_execution_event_projections (authority_id TEXT NOT NULL, seq BIGINT NOT NULL);
    CREATE TABLE personal_execution_outbox (authority_id TEXT NOT NULL, request_id TEXT NOT NULL, cloud_session_id TEXT NOT NULL);
  )SQL");
  upgrade(conn);
  auto receipt = conn.query_row(
      "SELECT local_scope_revision, local_account_fingerprint FROM personal_execution_receipts");
  ASSERT_TRUE(receipt.has_value() && receipt->has_value());
  EXPECT_EQ(*(*receipt)->get_i64(0), 0);
  EXPECT_EQ(*(*receipt)->get_string(1), "");
  auto event = conn.query_row(
      "SELECT artifact_json, pending_json, metadata_only FROM personal_execution_cloud_events");
  ASSERT_TRUE(event.has_value() && event->has_value());
  EXPECT_EQ(*(*event)->get_opt_string(0), std::nullopt);
  EXPECT_EQ(*(*event)->get_opt_string(1), std::nullopt);
  EXPECT_EQ(*(*event)->get_i64(2), 0);
  for (const char* probe : {"SELECT source_end_seq FROM personal_execution_cloud_streams",
                            "SELECT artifact_json, pending_json FROM personal_execution_event_projections",
                            "SELECT dispatch_epoch, delivery_reason FROM personal_execution_outbox"}) {
    EXPECT_TRUE(conn.query_rows(probe).has_value()) << probe;
  }
}

TEST(SchemaPersonalExec, DeletingSessionClearsOnlyActiveSessionId) {
  DbConnection conn = open_store();
  upgrade(conn);
  run(conn, R"SQL(
    INSERT INTO sessions VALUES ('s1');
    INSERT INTO personal_execution_session_map VALUES ('a', 't', 'ten', 'cs', 'logical-1', 's1', 1);
    INSERT INTO personal_execution_outbox (authority_id, target_id, request_id, cloud_session_id, active_session_id,
        cloud_run_id, payload_digest, request_json, accepted_at, policy_revision, revision, delivery_state)
      VALUES ('a', 't', 'r', 'cs', 's1', 'cr', 'pd', '{}', 1, 1, 1, 'queued');
    DELETE FROM sessions WHERE id = 's1';
  )SQL");
  auto map = conn.query_row("SELECT local_session_id, active_session_id FROM personal_execution_session_map");
  ASSERT_TRUE(map.has_value() && map->has_value());
  EXPECT_EQ(*(*map)->get_string(0), "logical-1");
  EXPECT_EQ(*(*map)->get_opt_string(1), std::nullopt);
  auto outbox = conn.query_row("SELECT active_session_id FROM personal_execution_outbox");
  ASSERT_TRUE(outbox.has_value() && outbox->has_value());
  EXPECT_EQ(*(*outbox)->get_opt_string(0), std::nullopt);
}

TEST(SchemaPersonalExec, ChildRowsNeedTheirParents) {
  const struct {
    const char* label;
    const char* insert;
  } cases[] = {
      {"stream without receipt",
       "INSERT INTO personal_execution_event_streams VALUES ('a','t','x','ten','run','pd','ep',0,0,0,0,0,NULL)"},
      {"event without stream",
       "INSERT INTO personal_execution_events VALUES ('a','t','r',1,'e',1,NULL,'run','{}',2)"},
      {"projection without event",
       "INSERT INTO personal_execution_event_projections VALUES ('a','t','r',9,'rd','{}','pd','{}',2,NULL,NULL)"},
      {"cloud artifact without cloud event",
       "INSERT INTO personal_execution_cloud_artifacts VALUES "
       "('a','t','r','h',1,9,1,'pd',1,1,'pr','ps','sha',1,'file','n','p',1)"},
      {"second receipt with the same local run",
       "INSERT INTO personal_execution_receipts (authority_id, target_id, request_id, tenant_id,"
       " authorization_revision, cloud_session_id, cloud_run_id, local_session_id, local_run_id, payload_digest,"
       " input_json, acceptance, revision, created_at, updated_at)"
       " VALUES ('a','t','r2','ten',1,'cs','cr2','ls','lr','pd','{}','accepted',1,1,1)"},
  };
  DbConnection conn = open_store();
  upgrade(conn);
  run(conn, R"SQL(
    INSERT INTO personal_execution_receipts (authority_id, target_id, request_id, tenant_id, authorization_revision,
        cloud_session_id, cloud_run_id, local_session_id, local_run_id, payload_digest, input_json, acceptance,
        revision, created_at, updated_at)
      VALUES ('a','t','r','ten',1,'cs','cr','ls','lr','pd','{}','accepted',1,1,1);
    INSERT INTO personal_execution_cloud_events (authority_id, target_id, request_id, seq, event_id, event_digest,
        event_at, wire_bytes) VALUES ('a','t','r',1,'e','d',1,1);
  )SQL");
  for (const auto& c : cases) {
    EXPECT_FALSE(conn.execute(c.insert).has_value()) << c.label;
  }
  // With the parents in place the same chain is accepted.
  run(conn, R"SQL(
    INSERT INTO personal_execution_event_streams VALUES ('a','t','r','ten','run','pd','ep',0,0,0,0,0,NULL);
    INSERT INTO personal_execution_events VALUES ('a','t','r',1,'e',1,NULL,'run','{}',2);
    INSERT INTO personal_execution_event_projections VALUES ('a','t','r',1,'rd','{}','pd','{}',2,NULL,NULL);
    INSERT INTO personal_execution_cloud_artifacts VALUES
        ('a','t','r','h',1,1,1,'pd',1,1,'pr','ps','sha',1,'file','n','p',1);
  )SQL");
}

}  // namespace schema_personal_exec_test
}  // namespace hadrel::db
