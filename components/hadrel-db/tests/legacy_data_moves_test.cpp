#include <hadrel_db/connection.hpp>
#include <hadrel_db/legacy_data_moves.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace hadrel::db {
namespace legacy_data_moves_test {

// The columns the moves read and write; no references, so orphans can exist.
constexpr std::string_view kChannelTablesSql = R"SQL(
CREATE TABLE sessions (id TEXT PRIMARY KEY, channel_connector_id TEXT, channel_account_id TEXT);
CREATE TABLE channel_pairings (
    id TEXT PRIMARY KEY, session_id TEXT NOT NULL, connector_id TEXT NOT NULL, external_id TEXT NOT NULL,
    display_name TEXT, external_kind TEXT NOT NULL DEFAULT 'group', status TEXT NOT NULL DEFAULT 'pending',
    created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, UNIQUE (session_id, connector_id, external_id));
CREATE TABLE channel_pairings_legacy_v2 (
    id TEXT PRIMARY KEY, session_id TEXT NOT NULL, channel_account_id TEXT NOT NULL, connector_id TEXT NOT NULL,
    external_id TEXT NOT NULL, display_name TEXT, external_kind TEXT NOT NULL DEFAULT 'group',
    status TEXT NOT NULL DEFAULT 'pending', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
    UNIQUE (session_id, channel_account_id, external_id));
CREATE TABLE channel_ingest_events (
    id TEXT PRIMARY KEY, session_id TEXT NOT NULL, connector_id TEXT NOT NULL, external_id TEXT NOT NULL,
    external_message_id TEXT NOT NULL, message_id TEXT NOT NULL, created_at INTEGER NOT NULL,
    UNIQUE (connector_id, external_id, external_message_id));
CREATE TABLE channel_ingest_events_legacy_v2 (
    id TEXT PRIMARY KEY, session_id TEXT NOT NULL, channel_account_id TEXT NOT NULL, connector_id TEXT NOT NULL,
    external_id TEXT NOT NULL, external_message_id TEXT NOT NULL, message_id TEXT NOT NULL,
    created_at INTEGER NOT NULL, UNIQUE (channel_account_id, external_id, external_message_id));
)SQL";

constexpr std::string_view kKnowledgeTablesSql = R"SQL(
CREATE TABLE kb_nodes (
    id TEXT PRIMARY KEY, parent_id TEXT, kind TEXT NOT NULL, name TEXT NOT NULL, rel_path TEXT NOT NULL,
    mode TEXT, source_path TEXT, content_path TEXT, hash TEXT, size INTEGER, mtime INTEGER,
    status TEXT NOT NULL DEFAULT 'pending', present INTEGER NOT NULL DEFAULT 1, workbench_mode TEXT,
    created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE UNIQUE INDEX idx_kb_nodes_relpath ON kb_nodes(rel_path);
)SQL";

constexpr std::string_view kCloudUploadsSql =
    "CREATE TABLE cloud_uploads (id TEXT PRIMARY KEY, name TEXT NOT NULL, local_path TEXT NOT NULL, hash TEXT,"
    " size INTEGER NOT NULL DEFAULT 0, workbench_mode TEXT, created_at INTEGER NOT NULL)";

DbConnection open_store(std::initializer_list<std::string_view> scripts) {
  auto conn = open_memory_connection();
  EXPECT_TRUE(conn.has_value());
  for (const auto script : scripts) {
    auto done = conn->execute_batch(script);
    EXPECT_TRUE(done.has_value()) << done.error().text();
  }
  return std::move(*conn);
}

void run(DbConnection& conn, std::string_view sql) {
  auto done = conn.execute_batch(sql);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().text();
}

// Every row of a query, each column as text ("NULL" for a NULL).
std::vector<std::vector<std::string>> dump(DbConnection& conn, std::string_view sql) {
  std::vector<std::vector<std::string>> out;
  auto rows = conn.query_rows(sql);
  EXPECT_TRUE(rows.has_value()) << sql;
  if (!rows) return out;
  for (const DbRow& row : *rows) {
    std::vector<std::string> cells;
    for (std::size_t i = 0; i < row.size(); ++i) {
      auto cell = row.get_opt_string(i);
      cells.push_back(cell && *cell ? **cell : std::string("NULL"));
    }
    out.push_back(std::move(cells));
  }
  return out;
}

using Table = std::vector<std::vector<std::string>>;

TEST(LegacyChannelAccounts, LegacyConnectorsGetAnAccountOthersAreKept) {
  DbConnection conn = open_store({kChannelTablesSql});
  run(conn, R"SQL(
    INSERT INTO sessions VALUES ('s1', ' QQBot ', '');
    INSERT INTO sessions VALUES ('s2', 'qq', NULL);
    INSERT INTO sessions VALUES ('s3', 'WXWork', NULL);
    INSERT INTO sessions VALUES ('s4', 'wecom', 'acct-1');
    INSERT INTO sessions VALUES ('s5', 'telegram', '');
    INSERT INTO sessions VALUES ('s6', NULL, NULL);
    INSERT INTO sessions VALUES ('s7', 'QQ', '');
  )SQL");
  ASSERT_TRUE(migrate_channel_accounts_legacy_v2(conn).has_value());
  EXPECT_EQ(dump(conn, "SELECT id, channel_connector_id, channel_account_id FROM sessions ORDER BY id"),
            (Table{{"s1", "qq", "legacy:qq"},
                   {"s2", "qq", "legacy:qq"},
                   {"s3", "wecom", "legacy:wecom"},
                   {"s4", "wecom", "acct-1"},
                   {"s5", "telegram", ""},
                   {"s6", "NULL", "NULL"},
                   {"s7", "qq", "legacy:qq"}}));
}

TEST(LegacyChannelAccounts, FirstFormRowsAreCopiedOnceWithTheirAccount) {
  DbConnection conn = open_store({kChannelTablesSql});
  run(conn, R"SQL(
    INSERT INTO sessions VALUES ('bound', 'wecom', 'acct-1');
    INSERT INTO sessions VALUES ('loose', NULL, NULL);
    INSERT INTO channel_pairings VALUES ('p1', 'bound', 'WeCom', 'chat-1', 'Team', 'direct', 'active', 10, 11);
    INSERT INTO channel_pairings VALUES ('p2', 'loose', 'Telegram', 'chat-2', NULL, 'group', 'pending', 20, 21);
    INSERT INTO channel_pairings VALUES ('p3', 'gone', 'qq', 'chat-3', NULL, 'group', 'pending', 30, 31);
    INSERT INTO channel_ingest_events VALUES ('e1', 'bound', 'wecom', 'chat-1', 'x1', 'm1', 12);
    INSERT INTO channel_ingest_events VALUES ('e2', 'loose', 'Slack', 'chat-2', 'x2', 'm2', 22);
    INSERT INTO channel_ingest_events VALUES ('e3', 'gone', 'qq', 'chat-3', 'x3', 'm3', 32);
  )SQL");
  const Table pairings{
      {"p1", "bound", "acct-1", "wecom", "chat-1", "Team", "direct", "active", "10", "11"},
      {"p2", "loose", "legacy:telegram", "telegram", "chat-2", "NULL", "group", "pending", "20", "21"},
  };
  const Table events{
      {"e1", "bound", "acct-1", "wecom", "chat-1", "x1", "m1", "12"},
      {"e2", "loose", "legacy:slack", "slack", "chat-2", "x2", "m2", "22"},
  };
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(migrate_channel_accounts_legacy_v2(conn).has_value()) << pass;
    EXPECT_EQ(dump(conn, "SELECT id, session_id, channel_account_id, connector_id, external_id, display_name,"
                         " external_kind, status, created_at, updated_at FROM channel_pairings_legacy_v2 ORDER BY id"),
              pairings)
        << pass;
    EXPECT_EQ(dump(conn, "SELECT id, session_id, channel_account_id, connector_id, external_id,"
                         " external_message_id, message_id, created_at FROM channel_ingest_events_legacy_v2"
                         " ORDER BY id"),
              events)
        << pass;
  }
  // The first-form tables stay for rollback reads.
  EXPECT_EQ(dump(conn, "SELECT COUNT(*) FROM channel_pairings"), (Table{{"3"}}));
  EXPECT_EQ(dump(conn, "SELECT COUNT(*) FROM channel_ingest_events"), (Table{{"3"}}));
}

TEST(LegacyChannelAccounts, ExistingAccountKeyedRowsAreNotOverwritten) {
  DbConnection conn = open_store({kChannelTablesSql});
  run(conn, R"SQL(
    INSERT INTO sessions VALUES ('s1', NULL, NULL);
    INSERT INTO channel_pairings VALUES ('p1', 's1', 'slack', 'chat-1', 'Old', 'group', 'pending', 1, 2);
    INSERT INTO channel_pairings_legacy_v2 VALUES ('p1', 's1', 'acct-x', 'slack', 'chat-1', 'New', 'group', 'active', 1, 9);
  )SQL");
  ASSERT_TRUE(migrate_channel_accounts_legacy_v2(conn).has_value());
  EXPECT_EQ(dump(conn, "SELECT id, channel_account_id, display_name, status FROM channel_pairings_legacy_v2"),
            (Table{{"p1", "acct-x", "New", "active"}}));
}

TEST(LegacyChannelAccounts, FailedCopyRollsBackTheAccountUpdates) {
  DbConnection conn = open_store({kChannelTablesSql});
  run(conn, R"SQL(
    INSERT INTO sessions VALUES ('s1', 'qq', NULL);
    INSERT INTO channel_pairings VALUES ('p1', 's1', 'qq', 'chat-1', NULL, 'group', 'pending', 1, 2);
    DROP TABLE channel_ingest_events_legacy_v2;
  )SQL");
  auto failed = migrate_channel_accounts_legacy_v2(conn);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().text().find("channel_ingest_events_legacy_v2"), std::string::npos);
  EXPECT_EQ(dump(conn, "SELECT channel_connector_id, channel_account_id FROM sessions"), (Table{{"qq", "NULL"}}));
  EXPECT_EQ(dump(conn, "SELECT COUNT(*) FROM channel_pairings_legacy_v2"), (Table{{"0"}}));
  // The transaction was ended: a new one can start.
  EXPECT_TRUE(conn.execute("BEGIN").has_value());
  EXPECT_TRUE(conn.execute("ROLLBACK").has_value());
}

TEST(LegacyChannelAccounts, FailedReadStartsNoTransaction) {
  DbConnection conn = open_store({"CREATE TABLE sessions (id TEXT PRIMARY KEY, channel_connector_id TEXT)"});
  ASSERT_FALSE(migrate_channel_accounts_legacy_v2(conn).has_value());
  EXPECT_TRUE(conn.execute("BEGIN").has_value());
  EXPECT_TRUE(conn.execute("ROLLBACK").has_value());
}

constexpr std::string_view kNodeColumns =
    "SELECT id, parent_id, kind, name, rel_path, mode, source_path, content_path, hash, size, mtime, status,"
    " present, workbench_mode, created_at FROM kb_nodes ORDER BY id";

TEST(LegacyCloudUploads, UploadsMoveOnceAsLinkedRootFiles) {
  DbConnection conn = open_store({kKnowledgeTablesSql, kCloudUploadsSql});
  run(conn, R"SQL(
    INSERT INTO cloud_uploads VALUES ('u1', 'notes.md', '/home/me/notes.md', NULL, 120, NULL, 1000);
    INSERT INTO cloud_uploads VALUES ('u2', 'plan.pdf', '/home/me/plan.pdf', 'abc', 7, 'research', 2000);
  )SQL");
  const Table nodes{
      {"u1", "NULL", "file", "notes.md", "notes.md", "link", "/home/me/notes.md", "/home/me/notes.md", "NULL", "120",
       "NULL", "pending", "1", "NULL", "1000"},
      {"u2", "NULL", "file", "plan.pdf", "plan.pdf", "link", "/home/me/plan.pdf", "/home/me/plan.pdf", "abc", "7",
       "NULL", "pending", "1", "research", "2000"},
  };
  for (int pass = 0; pass < 2; ++pass) {
    ::testing::internal::CaptureStderr();
    auto moved = migrate_cloud_uploads_to_kb_nodes(conn);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(moved.has_value()) << moved.error().text();
    EXPECT_EQ(err, "") << pass;
    EXPECT_EQ(dump(conn, kNodeColumns), nodes) << pass;
    EXPECT_EQ(dump(conn, "SELECT COUNT(*) FROM cloud_uploads"), (Table{{"0"}})) << pass;
  }
  // updated_at is the time of the move, shared by every row of one run.
  EXPECT_EQ(dump(conn, "SELECT COUNT(DISTINCT updated_at) FROM kb_nodes WHERE updated_at > 2000"), (Table{{"1"}}));
}

TEST(LegacyCloudUploads, ConflictingRowsStayAndAreReported) {
  DbConnection conn = open_store({kKnowledgeTablesSql, kCloudUploadsSql});
  run(conn, R"SQL(
    INSERT INTO kb_nodes (id, kind, name, rel_path, created_at, updated_at) VALUES ('u1', 'file', 'other', 'other', 1, 1);
    INSERT INTO kb_nodes (id, kind, name, rel_path, created_at, updated_at) VALUES ('k9', 'file', 'dup.md', 'dup.md', 1, 1);
    INSERT INTO cloud_uploads VALUES ('u1', 'notes.md', '/n', NULL, 1, NULL, 10);
    INSERT INTO cloud_uploads VALUES ('u2', 'fine.md', '/f', NULL, 2, NULL, 20);
  )SQL");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(migrate_cloud_uploads_to_kb_nodes(conn).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tolvane-db: legacy cloud upload migration retained 1 conflicting rows; source data preserved\n");
  EXPECT_EQ(dump(conn, "SELECT id FROM cloud_uploads"), (Table{{"u1"}}));
  EXPECT_EQ(dump(conn, "SELECT id, name, mode FROM kb_nodes ORDER BY id"),
            (Table{{"k9", "dup.md", "NULL"}, {"u1", "other", "NULL"}, {"u2", "fine.md", "link"}}));

  // A name taken by another node's path conflicts too; the earlier one is retried.
  run(conn, "INSERT INTO cloud_uploads VALUES ('u3', 'dup.md', '/d', NULL, 3, NULL, 30)");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(migrate_cloud_uploads_to_kb_nodes(conn).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tolvane-db: legacy cloud upload migration retained 2 conflicting rows; source data preserved\n");
  EXPECT_EQ(dump(conn, "SELECT id FROM cloud_uploads ORDER BY id"), (Table{{"u1"}, {"u3"}}));
}

TEST(LegacyCloudUploads, UnrecognisedTableShapeIsLeftAlone) {
  const struct {
    const char* label;
    const char* create;
    const char* insert;
  } cases[] = {
      {"eighth column",
       "CREATE TABLE cloud_uploads (id TEXT PRIMARY KEY, name TEXT NOT NULL, local_path TEXT NOT NULL, hash TEXT,"
       " size INTEGER NOT NULL DEFAULT 0, workbench_mode TEXT, created_at INTEGER NOT NULL, owner TEXT)",
       "INSERT INTO cloud_uploads VALUES ('u1', 'a', '/a', NULL, 1, NULL, 10, 'me')"},
      {"missing column",
       "CREATE TABLE cloud_uploads (id TEXT PRIMARY KEY, name TEXT NOT NULL, local_path TEXT NOT NULL, hash TEXT,"
       " size INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL)",
       "INSERT INTO cloud_uploads VALUES ('u1', 'a', '/a', NULL, 1, 10)"},
  };
  for (const auto& c : cases) {
    DbConnection conn = open_store({kKnowledgeTablesSql, c.create});
    // Empty: nothing to move, nothing to say.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(migrate_cloud_uploads_to_kb_nodes(conn).has_value()) << c.label;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.label;

    run(conn, c.insert);
    for (int pass = 0; pass < 2; ++pass) {
      ::testing::internal::CaptureStderr();
      ASSERT_TRUE(migrate_cloud_uploads_to_kb_nodes(conn).has_value()) << c.label;
      EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                "tolvane-db: legacy cloud upload migration deferred; unrecognized source columns, all rows preserved\n")
          << c.label;
      EXPECT_EQ(dump(conn, "SELECT COUNT(*) FROM cloud_uploads"), (Table{{"1"}})) << c.label;
      EXPECT_EQ(dump(conn, "SELECT COUNT(*) FROM kb_nodes"), (Table{{"0"}})) << c.label;
    }
  }
}

TEST(LegacyCloudUploads, FailureMovesNothing) {
  DbConnection conn = open_store({kKnowledgeTablesSql, kCloudUploadsSql});
  run(conn, R"SQL(
    INSERT INTO cloud_uploads VALUES ('u1', 'a.md', '/a', NULL, 1, NULL, 10);
    INSERT INTO cloud_uploads VALUES ('u2', 'b.md', '/b', NULL, 2, NULL, 20);
    CREATE TRIGGER refuse_second BEFORE INSERT ON kb_nodes WHEN NEW.id = 'u2'
    BEGIN SELECT RAISE(ABORT, 'refused'); END;
  )SQL");
  auto failed = migrate_cloud_uploads_to_kb_nodes(conn);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "refused");
  EXPECT_EQ(dump(conn, "SELECT COUNT(*) FROM kb_nodes"), (Table{{"0"}}));
  EXPECT_EQ(dump(conn, "SELECT id FROM cloud_uploads ORDER BY id"), (Table{{"u1"}, {"u2"}}));
}

}  // namespace legacy_data_moves_test
}  // namespace hadrel::db
