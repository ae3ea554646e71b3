#include <hadrel_db/schema_channels.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <hadrel_db/connection.hpp>

#include "db_scratch_dir.hpp"
#include "schema_catalogue.hpp"

namespace hadrel::db {
namespace schema_channels_test_detail {

using schema_catalogue::ExpectedTable;

const std::vector<ExpectedTable>& expected_channel_tables() {
  static const std::vector<ExpectedTable> tables = {
      {"channel_pairings",
       {"id TEXT PK1", "session_id TEXT NN", "connector_id TEXT NN", "external_id TEXT NN", "display_name TEXT",
        "external_kind TEXT NN ='group'", "status TEXT NN ='pending'", "created_at INTEGER NN",
        "updated_at INTEGER NN"},
       {{"idx_channel_pairings_session", "session_id, status, updated_at DESC"}},
       {"session_id, connector_id, external_id"},
       {"session_id -> sessions(id) CASCADE"}},
      {"channel_pairings_legacy_v2",
       {"id TEXT PK1", "session_id TEXT NN", "channel_account_id TEXT NN", "connector_id TEXT NN",
        "external_id TEXT NN", "display_name TEXT", "external_kind TEXT NN ='group'", "status TEXT NN ='pending'",
        "created_at INTEGER NN", "updated_at INTEGER NN"},
       {{"idx_channel_pairings_legacy_v2_session", "session_id, channel_account_id, status, updated_at DESC"}},
       {"session_id, channel_account_id, external_id"},
       {"session_id -> sessions(id) CASCADE"}},
      {"channel_ingest_events",
       {"id TEXT PK1", "session_id TEXT NN", "connector_id TEXT NN", "external_id TEXT NN",
        "external_message_id TEXT NN", "message_id TEXT NN", "created_at INTEGER NN"},
       {{"idx_channel_ingest_events_session", "session_id, created_at DESC"}},
       {"connector_id, external_id, external_message_id"},
       {"session_id -> sessions(id) CASCADE", "message_id -> messages(id) CASCADE"}},
      {"channel_ingest_events_legacy_v2",
       {"id TEXT PK1", "session_id TEXT NN", "channel_account_id TEXT NN", "connector_id TEXT NN",
        "external_id TEXT NN", "external_message_id TEXT NN", "message_id TEXT NN", "created_at INTEGER NN"},
       {{"idx_channel_ingest_events_legacy_v2_session", "session_id, channel_account_id, created_at DESC"}},
       {"channel_account_id, external_id, external_message_id"},
       {"session_id -> sessions(id) CASCADE", "message_id -> messages(id) CASCADE"}},
      {"channel_reply_audits",
       {"id TEXT PK1", "session_id TEXT NN", "connector_id TEXT", "external_id TEXT", "external_message_id TEXT",
        "status TEXT NN", "target TEXT NN ='[]'", "body TEXT NN =''", "blockers TEXT NN ='[]'",
        "attempt_count INTEGER NN =1", "next_action TEXT", "provider_receipt TEXT", "error_code TEXT",
        "error_detail TEXT", "reply_key TEXT", "source_message_id TEXT", "run_id TEXT", "created_at INTEGER NN"},
       {{"idx_channel_reply_audits_session", "session_id, created_at DESC"}},
       {},
       {"session_id -> sessions(id) CASCADE", "source_message_id -> messages(id) SET NULL"}},
      {"channel_reply_items",
       {"id TEXT PK1", "session_id TEXT NN", "reply_key TEXT NN", "text TEXT NN", "status TEXT NN ='pending'",
        "synced_at INTEGER", "attempt_count INTEGER NN =1", "next_action TEXT", "provider_receipt TEXT",
        "error_code TEXT", "error_detail TEXT", "last_audit_id TEXT", "last_run_id TEXT", "last_attempt_at INTEGER",
        "handled_at INTEGER", "created_at INTEGER NN", "updated_at INTEGER NN"},
       {{"idx_channel_reply_items_session", "session_id, status, updated_at DESC"}},
       {"session_id, reply_key"},
       {"session_id -> sessions(id) CASCADE"}},
      {"channel_sync_archives",
       {"id TEXT PK1", "session_id TEXT NN", "summary TEXT NN ='[]'", "todos TEXT NN ='[]'", "replies TEXT NN ='[]'",
        "gaps TEXT NN ='[]'", "source TEXT", "run_id TEXT", "created_at INTEGER NN"},
       {{"idx_channel_sync_archives_session", "session_id, created_at DESC"}},
       {},
       {"session_id -> sessions(id) CASCADE"}},
      {"channel_webhook_logs",
       {"id TEXT PK1", "status TEXT NN", "payload TEXT NN", "result TEXT", "error TEXT", "total INTEGER NN =0",
        "accepted INTEGER NN =0", "pending INTEGER NN =0", "duplicates INTEGER NN =0", "errors INTEGER NN =0",
        "created_at INTEGER NN", "replayed_at INTEGER"},
       {{"idx_channel_webhook_logs_created", "created_at DESC"}},
       {},
       {}},
      {"channel_webhook_recovery_audits",
       {"id TEXT PK1", "session_id TEXT", "log_id TEXT NN", "status TEXT NN", "counts TEXT NN ='[]'",
        "pending TEXT NN ='[]'", "next_actions TEXT NN ='[]'", "reason TEXT", "run_id TEXT", "created_at INTEGER NN"},
       {{"idx_channel_webhook_recovery_session", "session_id, created_at DESC"},
        {"idx_channel_webhook_recovery_log", "log_id, created_at DESC"}},
       {},
       {"session_id -> sessions(id) CASCADE"}},
      {"channel_connector_self_tests",
       {"id TEXT PK1", "connector_id TEXT NN", "connector_name TEXT NN =''", "status TEXT NN", "session_id TEXT",
        "session_name TEXT", "health_score INTEGER", "health_total INTEGER", "missing_capabilities TEXT NN ='[]'",
        "message TEXT", "created_at INTEGER NN", "updated_at INTEGER NN"},
       {{"idx_channel_connector_self_tests_updated", "updated_at DESC"}},
       {"connector_id"},
       {}},
  };
  return tables;
}

class ChannelSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_db_connection(dir_.file("hadrel.sqlite"));
    ASSERT_TRUE(opened) << opened.error().text();
    conn_.emplace(std::move(*opened));
  }

  // The parent tables the channel tables refer to, reduced to their keys.
  void create_parents() {
    ASSERT_TRUE(conn().execute_batch("CREATE TABLE sessions (id TEXT PRIMARY KEY);"
                                     "CREATE TABLE messages (id TEXT PRIMARY KEY);"
                                     "INSERT INTO sessions VALUES ('s1'), ('s2');"
                                     "INSERT INTO messages VALUES ('m1'), ('m2');"));
  }

  void exec(std::string_view sql) {
    auto done = conn().execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }

  std::int64_t count(std::string_view sql) {
    auto row = conn().query_row(sql);
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? (*row)->values()[0].as_integer() : -1;
  }

  DbConnection& conn() { return *conn_; }

  testing::DbScratchDir dir_;
  std::optional<DbConnection> conn_;
};

TEST_F(ChannelSchemaTest, CreatesEveryTableColumnKeyReferenceAndIndex) {
  ASSERT_TRUE(create_channel_tables(conn()));
  ASSERT_TRUE(upgrade_channel_columns(conn()));
  for (const ExpectedTable& table : expected_channel_tables()) {
    schema_catalogue::expect_table(conn(), table);
  }
}

TEST_F(ChannelSchemaTest, SecondRunChangesNothing) {
  create_parents();
  ASSERT_TRUE(create_channel_tables(conn()));
  ASSERT_TRUE(upgrade_channel_columns(conn()));
  exec("INSERT INTO channel_reply_items (id, session_id, reply_key, text, created_at, updated_at)"
       " VALUES ('i1', 's1', 'k1', 'hello', 1, 2)");
  const auto before = schema_catalogue::catalogue_snapshot(conn());

  ASSERT_TRUE(create_channel_tables(conn()));
  ASSERT_TRUE(upgrade_channel_columns(conn()));
  EXPECT_EQ(schema_catalogue::catalogue_snapshot(conn()), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_reply_items"), 1);
}

TEST_F(ChannelSchemaTest, UpgradeAppendsMissingReplyColumnsAndKeepsRows) {
  create_parents();
  // Reply tables as files of an earlier version hold them.
  exec("CREATE TABLE channel_reply_audits (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, connector_id TEXT,"
       " external_id TEXT, external_message_id TEXT, status TEXT NOT NULL, target TEXT NOT NULL DEFAULT '[]',"
       " body TEXT NOT NULL DEFAULT '', blockers TEXT NOT NULL DEFAULT '[]', source_message_id TEXT, run_id TEXT,"
       " created_at INTEGER NOT NULL)");
  exec("CREATE TABLE channel_reply_items (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, reply_key TEXT NOT NULL,"
       " text TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', synced_at INTEGER, created_at INTEGER NOT NULL,"
       " updated_at INTEGER NOT NULL, UNIQUE (session_id, reply_key))");
  exec("INSERT INTO channel_reply_audits (id, session_id, status, created_at) VALUES ('a1', 's1', 'sent', 5)");
  exec("INSERT INTO channel_reply_items (id, session_id, reply_key, text, status, created_at, updated_at)"
       " VALUES ('i1', 's1', 'k1', 'hi', 'sent', 5, 6)");

  ASSERT_TRUE(create_channel_tables(conn()));
  ASSERT_TRUE(upgrade_channel_columns(conn()));

  EXPECT_EQ(schema_catalogue::catalogue_columns(conn(), "channel_reply_audits"),
            (std::vector<std::string>{"id TEXT PK1", "session_id TEXT NN", "connector_id TEXT", "external_id TEXT",
                                      "external_message_id TEXT", "status TEXT NN", "target TEXT NN ='[]'",
                                      "body TEXT NN =''", "blockers TEXT NN ='[]'", "source_message_id TEXT",
                                      "run_id TEXT", "created_at INTEGER NN", "attempt_count INTEGER NN =1",
                                      "next_action TEXT", "provider_receipt TEXT", "error_code TEXT",
                                      "error_detail TEXT", "reply_key TEXT"}));
  EXPECT_EQ(schema_catalogue::catalogue_columns(conn(), "channel_reply_items"),
            (std::vector<std::string>{"id TEXT PK1", "session_id TEXT NN", "reply_key TEXT NN", "text TEXT NN",
                                      "status TEXT NN ='pending'", "synced_at INTEGER", "created_at INTEGER NN",
                                      "updated_at INTEGER NN", "attempt_count INTEGER NN =1", "next_action TEXT",
                                      "provider_receipt TEXT", "error_code TEXT", "error_detail TEXT",
                                      "last_audit_id TEXT", "last_run_id TEXT", "last_attempt_at INTEGER",
                                      "handled_at INTEGER"}));
  // The base indexes were built on the old tables too.
  EXPECT_EQ(schema_catalogue::catalogue_indexes(conn(), "channel_reply_items").size(), 1U);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_reply_audits WHERE id = 'a1' AND status = 'sent'"
                  " AND attempt_count = 1 AND reply_key IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_reply_items WHERE id = 'i1' AND text = 'hi' AND attempt_count = 1"
                  " AND handled_at IS NULL"),
            1);

  // A repeated upgrade on the upgraded file is a no-op.
  const auto before = schema_catalogue::catalogue_snapshot(conn());
  ASSERT_TRUE(upgrade_channel_columns(conn()));
  EXPECT_EQ(schema_catalogue::catalogue_snapshot(conn()), before);
}

TEST_F(ChannelSchemaTest, UpgradeOfMissingTableFails) {
  auto upgraded = upgrade_channel_columns(conn());
  ASSERT_FALSE(upgraded);
  EXPECT_NE(upgraded.error().text().find("no such table"), std::string::npos) << upgraded.error().text();
}

TEST_F(ChannelSchemaTest, AccountKeyedFormsAllowOnePairingAndOneIngestPerAccount) {
  create_parents();
  ASSERT_TRUE(create_channel_tables(conn()));
  exec("INSERT INTO channel_pairings_legacy_v2 (id, session_id, channel_account_id, connector_id, external_id,"
       " created_at, updated_at) VALUES ('p1', 's1', 'acc-a', 'tg', 'chat', 1, 1)");
  exec("INSERT INTO channel_pairings_legacy_v2 (id, session_id, channel_account_id, connector_id, external_id,"
       " created_at, updated_at) VALUES ('p2', 's1', 'acc-b', 'tg', 'chat', 1, 1)");
  EXPECT_FALSE(conn().execute("INSERT INTO channel_pairings_legacy_v2 (id, session_id, channel_account_id,"
                              " connector_id, external_id, created_at, updated_at)"
                              " VALUES ('p3', 's1', 'acc-a', 'other', 'chat', 1, 1)"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_pairings_legacy_v2 WHERE external_kind = 'group'"
                  " AND status = 'pending'"),
            2);

  exec("INSERT INTO channel_ingest_events (id, session_id, connector_id, external_id, external_message_id,"
       " message_id, created_at) VALUES ('e1', 's1', 'tg', 'chat', 'pm1', 'm1', 1)");
  EXPECT_FALSE(conn().execute("INSERT INTO channel_ingest_events (id, session_id, connector_id, external_id,"
                              " external_message_id, message_id, created_at)"
                              " VALUES ('e2', 's2', 'tg', 'chat', 'pm1', 'm2', 1)"));
  exec("INSERT INTO channel_ingest_events_legacy_v2 (id, session_id, channel_account_id, connector_id, external_id,"
       " external_message_id, message_id, created_at) VALUES ('e1', 's1', 'acc-a', 'tg', 'chat', 'pm1', 'm1', 1)");
  exec("INSERT INTO channel_ingest_events_legacy_v2 (id, session_id, channel_account_id, connector_id, external_id,"
       " external_message_id, message_id, created_at) VALUES ('e2', 's1', 'acc-b', 'tg', 'chat', 'pm1', 'm1', 1)");
  exec("INSERT OR IGNORE INTO channel_ingest_events_legacy_v2 (id, session_id, channel_account_id, connector_id,"
       " external_id, external_message_id, message_id, created_at)"
       " VALUES ('e3', 's2', 'acc-a', 'tg', 'chat', 'pm1', 'm2', 1)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_ingest_events_legacy_v2"), 2);

  // Reply keys are unique per session; audits have no unique key.
  exec("INSERT INTO channel_reply_items (id, session_id, reply_key, text, created_at, updated_at)"
       " VALUES ('i1', 's1', 'k', 't', 1, 1)");
  exec("INSERT INTO channel_reply_items (id, session_id, reply_key, text, created_at, updated_at)"
       " VALUES ('i2', 's2', 'k', 't', 1, 1)");
  EXPECT_FALSE(conn().execute("INSERT INTO channel_reply_items (id, session_id, reply_key, text, created_at,"
                              " updated_at) VALUES ('i3', 's1', 'k', 't', 1, 1)"));
  exec("INSERT INTO channel_reply_audits (id, session_id, status, reply_key, created_at)"
       " VALUES ('a1', 's1', 'sent', 'k', 1)");
  exec("INSERT INTO channel_reply_audits (id, session_id, status, reply_key, created_at)"
       " VALUES ('a2', 's1', 'sent', 'k', 1)");
}

TEST_F(ChannelSchemaTest, DeletingSessionsAndMessagesCascades) {
  create_parents();
  ASSERT_TRUE(create_channel_tables(conn()));
  exec("INSERT INTO channel_pairings (id, session_id, connector_id, external_id, created_at, updated_at)"
       " VALUES ('p1', 's1', 'tg', 'chat', 1, 1)");
  exec("INSERT INTO channel_ingest_events (id, session_id, connector_id, external_id, external_message_id,"
       " message_id, created_at) VALUES ('e1', 's2', 'tg', 'chat', 'pm1', 'm1', 1)");
  exec("INSERT INTO channel_reply_audits (id, session_id, status, source_message_id, created_at)"
       " VALUES ('a1', 's2', 'sent', 'm1', 1)");
  exec("INSERT INTO channel_sync_archives (id, session_id, created_at) VALUES ('x1', 's1', 1)");
  exec("INSERT INTO channel_webhook_recovery_audits (id, session_id, log_id, status, created_at)"
       " VALUES ('r1', 's1', 'log', 'ok', 1)");

  exec("DELETE FROM messages WHERE id = 'm1'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_ingest_events"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_reply_audits WHERE id = 'a1' AND source_message_id IS NULL"), 1);

  exec("DELETE FROM sessions WHERE id = 's1'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_pairings"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_sync_archives"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_webhook_recovery_audits"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_reply_audits"), 1);
}

}  // namespace schema_channels_test_detail
}  // namespace hadrel::db
