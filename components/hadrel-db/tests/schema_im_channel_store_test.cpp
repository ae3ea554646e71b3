#include <hadrel_db/schema_im_channel_store.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <hadrel_db/connection.hpp>

#include "db_scratch_dir.hpp"
#include "schema_catalogue.hpp"

namespace hadrel::db {
namespace schema_im_channel_store_test_detail {

using schema_catalogue::ExpectedTable;

const std::vector<ExpectedTable>& expected_im_channel_tables() {
  static const std::vector<ExpectedTable> tables = {
      {"channel_accounts",
       {"id TEXT PK1", "connector_id TEXT NN", "platform_account_id TEXT NN", "domain TEXT NN =''",
        "display_name TEXT NN =''", "secret_ref TEXT", "enabled INTEGER NN =0", "rollout_mode TEXT NN ='legacy'",
        "status TEXT NN ='needsRebind'", "config_json TEXT NN ='{}'", "last_error TEXT", "created_at INTEGER NN",
        "updated_at INTEGER NN"},
       {{"idx_channel_accounts_status", "connector_id, status, updated_at DESC"}},
       {"connector_id, platform_account_id, domain"},
       {}},
      {"im_channel_auth_operations",
       {"id TEXT PK1", "session_id TEXT NN", "connector_id TEXT NN", "status TEXT NN", "account_id TEXT",
        "created_at INTEGER NN", "expires_at INTEGER NN", "updated_at INTEGER NN"},
       {{"idx_im_channel_auth_active", "UNIQUE connector_id WHERE"}},
       {},
       {}},
      {"channel_host_pairings",
       {"binding_key TEXT PK1", "account_id TEXT NN", "subject_type TEXT NN", "subject_id TEXT NN",
        "state TEXT NN ='pending'", "created_at INTEGER NN", "updated_at INTEGER NN"},
       {{"idx_channel_host_pairings_account", "account_id, state, updated_at DESC"}},
       {},
       {"account_id -> channel_accounts(id) CASCADE"}},
      {"channel_session_bindings",
       {"binding_key TEXT PK1", "account_id TEXT NN", "conversation_id TEXT NN", "thread_id TEXT",
        "agent_session_id TEXT NN", "policy_snapshot_json TEXT NN", "created_at INTEGER NN", "updated_at INTEGER NN"},
       {{"idx_channel_session_bindings_agent", "agent_session_id, updated_at DESC"}},
       {},
       {"account_id -> channel_accounts(id) CASCADE"}},
      {"channel_ingest_dedupe_v2",
       {"dedupe_key TEXT PK1", "account_id TEXT NN", "platform_message_id TEXT NN", "created_at INTEGER NN",
        "expires_at INTEGER NN"},
       {{"idx_channel_ingest_dedupe_v2_expiry", "expires_at"}},
       {},
       {}},
      {"channel_delivery_contexts",
       {"channel_account_id TEXT NN PK1", "external_id TEXT NN PK2", "context_kind TEXT NN PK3",
        "ciphertext BLOB NN", "nonce BLOB NN", "key_version INTEGER NN", "expires_at INTEGER NN",
        "created_at INTEGER NN", "updated_at INTEGER NN"},
       {{"idx_channel_delivery_contexts_expiry", "expires_at"}},
       {},
       {"channel_account_id -> channel_accounts(id) CASCADE"}},
      {"channel_run_reply_targets",
       {"run_id TEXT PK1", "session_id TEXT NN", "payload_json TEXT NN", "created_at INTEGER NN",
        "updated_at INTEGER NN"},
       {{"idx_channel_run_reply_targets_session", "session_id, updated_at DESC"}},
       {},
       {}},
      {"channel_shadow_events",
       {"account_id TEXT NN PK1", "platform_message_id TEXT NN PK2", "source TEXT NN PK3",
        "conversation_id TEXT NN", "text_sha256 TEXT NN", "observed_at INTEGER NN"},
       {{"idx_channel_shadow_events_account", "account_id, observed_at DESC"}},
       {},
       {"account_id -> channel_accounts(id) CASCADE"}},
      {"channel_migration_conflicts",
       {"conflict_key TEXT PK1", "connector_id TEXT NN", "external_account_id TEXT NN",
        "status TEXT NN ='needsRebind'", "detail_json TEXT NN", "created_at INTEGER NN", "updated_at INTEGER NN"},
       {},
       {},
       {}},
      {"channel_deliveries",
       {"id TEXT PK1", "session_id TEXT NN", "run_id TEXT NN", "connector_id TEXT NN", "account_id TEXT NN",
        "conversation_id TEXT NN", "client_idempotency_key TEXT NN", "reply_to TEXT", "context_ref TEXT",
        "context_kind TEXT NN", "conversation_type TEXT NN", "text TEXT NN =''", "status TEXT NN",
        "attempt_count INTEGER NN =0", "next_attempt_at INTEGER", "lease_owner TEXT", "lease_expires_at INTEGER",
        "created_at INTEGER NN", "updated_at INTEGER NN", "completed_at INTEGER", "expires_at INTEGER",
        "spool_cleaned_at INTEGER"},
       {{"idx_channel_deliveries_due", "status, next_attempt_at, lease_expires_at"}},
       {"run_id, client_idempotency_key"},
       {}},
      {"channel_delivery_items",
       {"id TEXT PK1", "delivery_id TEXT NN", "ordinal INTEGER NN", "source_kind TEXT NN", "artifact_id TEXT",
        "display_name TEXT NN =''", "media_kind TEXT NN", "mime_type TEXT", "size_bytes INTEGER NN",
        "sha256 TEXT NN", "spool_rel_path TEXT NN", "status TEXT NN", "attempt_count INTEGER NN =0",
        "next_attempt_at INTEGER", "platform_message_id TEXT", "platform_resource_id TEXT", "error_code TEXT",
        "error_detail TEXT", "created_at INTEGER NN", "updated_at INTEGER NN"},
       {{"idx_channel_delivery_items_delivery", "delivery_id, status"}},
       {"delivery_id, ordinal"},
       {"delivery_id -> channel_deliveries(id) CASCADE"}},
  };
  return tables;
}

class ImChannelStoreSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_db_connection(dir_.file("hadrel.sqlite"));
    ASSERT_TRUE(opened) << opened.error().text();
    conn_.emplace(std::move(*opened));
  }

  void exec(std::string_view sql) {
    auto done = conn().execute_batch(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }

  void migrate() {
    auto migrated = migrate_im_channel_schema(conn());
    ASSERT_TRUE(migrated) << migrated.error().text();
  }

  std::int64_t count(std::string_view sql) {
    auto row = conn().query_row(sql);
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? (*row)->values()[0].as_integer() : -1;
  }

  void insert_account(std::string_view id) {
    exec(fmt::format("INSERT INTO channel_accounts (id, connector_id, platform_account_id, created_at, updated_at)"
                     " VALUES ('{0}', 'telegram', 'bot-{0}', 1, 1)",
                     id));
  }

  DbConnection& conn() { return *conn_; }

  testing::DbScratchDir dir_;
  std::optional<DbConnection> conn_;
};

TEST_F(ImChannelStoreSchemaTest, NewStoreGetsEveryTableColumnAndIndex) {
  migrate();
  for (const ExpectedTable& table : expected_im_channel_tables()) {
    schema_catalogue::expect_table(conn(), table);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 10);
  auto partial = conn().query_row("SELECT sql FROM sqlite_master WHERE name = 'idx_im_channel_auth_active'");
  ASSERT_TRUE(partial && *partial);
  EXPECT_NE((*partial)->values()[0].as_text().find("WHERE status = 'awaitingUser'"), std::string::npos);
}

TEST_F(ImChannelStoreSchemaTest, SecondRunChangesNothing) {
  migrate();
  insert_account("a1");
  const auto before = schema_catalogue::catalogue_snapshot(conn());
  migrate();
  EXPECT_EQ(schema_catalogue::catalogue_snapshot(conn()), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_accounts"), 1);
}

TEST_F(ImChannelStoreSchemaTest, RenamesOldAccountColumnKeepingValues) {
  exec("CREATE TABLE channel_accounts (id TEXT PRIMARY KEY, connector_id TEXT NOT NULL,"
       " external_account_id TEXT NOT NULL, domain TEXT NOT NULL DEFAULT '', display_name TEXT NOT NULL DEFAULT '',"
       " secret_ref TEXT, enabled INTEGER NOT NULL DEFAULT 0, rollout_mode TEXT NOT NULL DEFAULT 'legacy',"
       " status TEXT NOT NULL DEFAULT 'needsRebind', config_json TEXT NOT NULL DEFAULT '{}', last_error TEXT,"
       " created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,"
       " UNIQUE (connector_id, external_account_id, domain));"
       "INSERT INTO channel_accounts (id, connector_id, external_account_id, created_at, updated_at)"
       " VALUES ('a1', 'telegram', 'bot-42', 1, 2);");
  migrate();
  schema_catalogue::expect_table(conn(), expected_im_channel_tables()[0]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_accounts WHERE id = 'a1' AND platform_account_id = 'bot-42'"), 1);
}

TEST_F(ImChannelStoreSchemaTest, CompletesOldDeliveryContextsWithKeyVersionAndCreationTime) {
  migrate();
  exec("DROP TABLE channel_delivery_contexts;"
       "CREATE TABLE channel_delivery_contexts (account_id TEXT NOT NULL, external_id TEXT NOT NULL,"
       " context_kind TEXT NOT NULL, ciphertext BLOB NOT NULL, nonce BLOB NOT NULL, expires_at INTEGER NOT NULL,"
       " updated_at INTEGER NOT NULL, PRIMARY KEY (account_id, external_id, context_kind));"
       "INSERT INTO channel_delivery_contexts VALUES ('a1', 'chat-1', 'reply', x'01', x'02', 900, 700);"
       "INSERT INTO channel_delivery_contexts VALUES ('a1', 'chat-2', 'reply', x'03', x'04', 900, 800);");
  insert_account("a1");
  migrate();
  EXPECT_EQ(schema_catalogue::catalogue_columns(conn(), "channel_delivery_contexts"),
            (std::vector<std::string>{"channel_account_id TEXT NN PK1", "external_id TEXT NN PK2",
                                      "context_kind TEXT NN PK3", "ciphertext BLOB NN", "nonce BLOB NN",
                                      "expires_at INTEGER NN", "updated_at INTEGER NN",
                                      "key_version INTEGER NN =1", "created_at INTEGER NN =0"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_delivery_contexts WHERE channel_account_id = 'a1'"
                  " AND key_version = 1 AND created_at = updated_at"),
            2);
  EXPECT_EQ(schema_catalogue::catalogue_indexes(conn(), "channel_delivery_contexts"),
            (std::map<std::string, std::string>{{"idx_channel_delivery_contexts_expiry", "expires_at"}}));

  // A later run neither renames nor rewrites anything.
  exec("UPDATE channel_delivery_contexts SET key_version = 2, created_at = 5 WHERE external_id = 'chat-1'");
  const auto before = schema_catalogue::catalogue_snapshot(conn());
  migrate();
  EXPECT_EQ(schema_catalogue::catalogue_snapshot(conn()), before);
  EXPECT_EQ(count("SELECT created_at * 10 + key_version FROM channel_delivery_contexts WHERE external_id = 'chat-1'"),
            52);
}

TEST_F(ImChannelStoreSchemaTest, OldDeliveriesGainSpoolCleanedAtKeepingRows) {
  exec("CREATE TABLE channel_deliveries (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, run_id TEXT NOT NULL,"
       " connector_id TEXT NOT NULL, account_id TEXT NOT NULL, conversation_id TEXT NOT NULL,"
       " client_idempotency_key TEXT NOT NULL, reply_to TEXT, context_ref TEXT, context_kind TEXT NOT NULL,"
       " conversation_type TEXT NOT NULL, text TEXT NOT NULL DEFAULT '', status TEXT NOT NULL,"
       " attempt_count INTEGER NOT NULL DEFAULT 0, next_attempt_at INTEGER, lease_owner TEXT,"
       " lease_expires_at INTEGER, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, completed_at INTEGER,"
       " expires_at INTEGER, UNIQUE(run_id, client_idempotency_key));"
       "INSERT INTO channel_deliveries (id, session_id, run_id, connector_id, account_id, conversation_id,"
       " client_idempotency_key, context_kind, conversation_type, status, created_at, updated_at)"
       " VALUES ('d1', 's', 'r', 'telegram', 'a', 'c', 'k', 'chat', 'direct', 'sent', 1, 2);");
  migrate();
  schema_catalogue::expect_table(conn(), expected_im_channel_tables()[9]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_deliveries WHERE id = 'd1' AND status = 'sent'"
                  " AND spool_cleaned_at IS NULL"),
            1);
}

TEST_F(ImChannelStoreSchemaTest, CopiesEarlierHostPairingsOnceWhenTheTableIsComplete) {
  migrate();
  insert_account("a1");
  exec("CREATE TABLE channel_pairings_v2 (binding_key TEXT PRIMARY KEY, account_id TEXT, subject_type TEXT,"
       " subject_id TEXT, state TEXT, created_at INTEGER, updated_at INTEGER, note TEXT);"
       "INSERT INTO channel_pairings_v2 VALUES ('k1', 'a1', 'conversation', 'chat-1', 'allowed', 1, 2, 'x');"
       "INSERT INTO channel_pairings_v2 VALUES ('k2', 'gone', 'conversation', 'chat-2', 'allowed', 1, 2, 'x');"
       "INSERT INTO channel_pairings_v2 VALUES ('k3', 'a1', 'conversation', 'chat-3', 'pending', 1, 2, 'x');"
       "INSERT INTO channel_host_pairings VALUES ('k3', 'a1', 'conversation', 'chat-3', 'allowed', 5, 6);");
  migrate();
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_host_pairings"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_host_pairings WHERE binding_key = 'k1' AND state = 'allowed'"
                  " AND subject_id = 'chat-1' AND created_at = 1 AND updated_at = 2"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_host_pairings WHERE binding_key = 'k3' AND state = 'allowed'"), 1);
  migrate();
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_host_pairings"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_pairings_v2"), 3);
}

TEST_F(ImChannelStoreSchemaTest, IgnoresEarlierPairingTableLackingAColumn) {
  migrate();
  insert_account("a1");
  exec("CREATE TABLE channel_pairings_v2 (binding_key TEXT PRIMARY KEY, account_id TEXT, subject_type TEXT,"
       " subject_id TEXT, created_at INTEGER, updated_at INTEGER);"
       "INSERT INTO channel_pairings_v2 VALUES ('k1', 'a1', 'conversation', 'chat-1', 1, 2);");
  migrate();
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_host_pairings"), 0);
}

TEST_F(ImChannelStoreSchemaTest, OneWaitingAuthOperationPerConnectorAndAccountCascades) {
  migrate();
  const std::string insert_op =
      "INSERT INTO im_channel_auth_operations (id, session_id, connector_id, status, created_at, expires_at,"
      " updated_at) VALUES ('{}', 's', '{}', '{}', 1, 2, 1)";
  exec(fmt::format(fmt::runtime(insert_op), "o1", "wechat", "awaitingUser"));
  exec(fmt::format(fmt::runtime(insert_op), "o2", "wechat", "expired"));
  exec(fmt::format(fmt::runtime(insert_op), "o3", "wechat", "bound"));
  exec(fmt::format(fmt::runtime(insert_op), "o4", "telegram", "awaitingUser"));
  EXPECT_FALSE(conn().execute(fmt::format(fmt::runtime(insert_op), "o5", "wechat", "awaitingUser")));

  insert_account("a1");
  exec("INSERT INTO channel_host_pairings (binding_key, account_id, subject_type, subject_id, created_at,"
       " updated_at) VALUES ('p', 'a1', 'conversation', 'c', 1, 1);"
       "INSERT INTO channel_session_bindings VALUES ('b', 'a1', 'c', NULL, 's', '{}', 1, 1);"
       "INSERT INTO channel_shadow_events VALUES ('a1', 'm', 'poll', 'c', 'h', 1);"
       "INSERT INTO channel_delivery_contexts VALUES ('a1', 'c', 'reply', x'00', x'00', 1, 9, 1, 1);"
       "INSERT INTO channel_deliveries (id, session_id, run_id, connector_id, account_id, conversation_id,"
       " client_idempotency_key, context_kind, conversation_type, status, created_at, updated_at)"
       " VALUES ('d1', 's', 'r', 'telegram', 'a1', 'c', 'k', 'chat', 'direct', 'ready', 1, 1);"
       "INSERT INTO channel_delivery_items (id, delivery_id, ordinal, source_kind, media_kind, size_bytes, sha256,"
       " spool_rel_path, status, created_at, updated_at)"
       " VALUES ('i1', 'd1', 0, 'artifact', 'image', 3, 'h', 'x/y', 'ready', 1, 1);");
  EXPECT_FALSE(conn().execute("INSERT INTO channel_deliveries (id, session_id, run_id, connector_id, account_id,"
                              " conversation_id, client_idempotency_key, context_kind, conversation_type, status,"
                              " created_at, updated_at) VALUES ('d2', 's', 'r', 'telegram', 'a1', 'c', 'k', 'chat',"
                              " 'direct', 'ready', 1, 1)"));

  exec("DELETE FROM channel_accounts WHERE id = 'a1'");
  for (std::string_view table : {"channel_host_pairings", "channel_session_bindings", "channel_shadow_events",
                                 "channel_delivery_contexts"}) {
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_deliveries"), 1);
  exec("DELETE FROM channel_deliveries WHERE id = 'd1'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_delivery_items"), 0);
}

TEST_F(ImChannelStoreSchemaTest, ColumnNamesOfMissingTableAreEmpty) {
  auto names = table_column_names(conn(), "channel_pairings_v2");
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  migrate();
  names = table_column_names(conn(), "channel_ingest_dedupe_v2");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::set<std::string>{"account_id", "created_at", "dedupe_key", "expires_at",
                                           "platform_message_id"}));
}

}  // namespace schema_im_channel_store_test_detail
}  // namespace hadrel::db
