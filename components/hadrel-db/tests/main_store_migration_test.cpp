#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_db/schema_im_channel_store.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <string>
#include <vector>

#include <hadrel_util/ids.hpp>

namespace hadrel::db {
namespace main_store_migration_test {

namespace fs = std::filesystem;

class MainStoreMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    dir_ = fs::path(base ? base : fs::temp_directory_path().string()) /
           ("migration-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
    fs::create_directories(dir_);
    path_ = (dir_ / "hadrel.sqlite").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::vector<std::string> strings(DbConnection& conn, const std::string& sql) {
    auto rows = conn.query_rows(sql);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().text());
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& row : *rows) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        auto text = row.get_opt_string(i);
        line += (text && *text ? **text : std::string("NULL")) + "|";
      }
      out.push_back(line);
    }
    return out;
  }
  static std::vector<std::string> catalogue(DbConnection& conn) {
    return strings(conn, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  }
  static std::vector<std::string> columns(DbConnection& conn, const std::string& table) {
    return strings(conn, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
  }
  static std::int64_t count(DbConnection& conn, const std::string& sql) {
    auto row = conn.query_row(sql);
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->get_i64(0).value_or(-1) : -1;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(MainStoreMigration, CreatesTheWholeSchemaOnAnEmptyFile) {
  auto conn = migrate_main_store(path_);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"), 87);
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 75 + 7);
  for (const char* index : {"idx_messages_run", "idx_messages_source_queue", "idx_subagent_runs_root",
                            "idx_sessions_archived_updated", "idx_run_input_queue_order", "idx_artifacts_logical_path",
                            "idx_scheduled_tasks_fingerprint"}) {
    EXPECT_EQ(count(*conn, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '") +
                               index + "'"),
              1)
        << index;
  }
  // Columns that exist only through the added-column step come after the base ones.
  auto session_columns = columns(*conn, "sessions");
  ASSERT_GE(session_columns.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(session_columns.end() - 3, session_columns.end()),
            (std::vector<std::string>{"kb_ingest_cursor|", "checkpoint_cursor|", "goal|"}));
  EXPECT_EQ(columns(*conn, "subagent_runs").back(), "report_text|");
  EXPECT_EQ(columns(*conn, "llm_usage_calls").back(), "cache_write_tokens|");
}

TEST_F(MainStoreMigration, SecondRunChangesNothing) {
  std::vector<std::string> first;
  {
    auto conn = migrate_main_store(path_);
    ASSERT_TRUE(conn) << conn.error().text();
    first = catalogue(*conn);
  }
  auto again = migrate_main_store(path_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(catalogue(*again), first);
}

// As the core opens it: capture triggers off. A file already up to date is
// only read; another connection sees no commit at all.
TEST_F(MainStoreMigration, AnUpToDateFileIsNotWritten) {
  set_sync_outbox_triggers_enabled(false);
  {
    auto first = migrate_main_store(path_);
    ASSERT_TRUE(first) << first.error().text();
  }
  auto observer = open_db_connection(path_);
  ASSERT_TRUE(observer) << observer.error().text();
  const std::int64_t before = count(*observer, "PRAGMA data_version");
  auto again = migrate_main_store(path_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(count(*observer, "PRAGMA data_version"), before);

  // A leftover outbox row is still cleared.
  ASSERT_TRUE(observer->execute(
      "INSERT INTO sync_outbox (entity_type, entity_id, op, dirty, created_at) VALUES ('session', 's', 'upsert', 1, 1)"));
  ASSERT_TRUE(migrate_main_store(path_));
  EXPECT_EQ(count(*observer, "SELECT COUNT(*) FROM sync_outbox"), 0);
  set_sync_outbox_triggers_enabled(true);
}

TEST_F(MainStoreMigration, UpgradesAnOlderFileKeepingEveryRow) {
  {
    auto old = open_db_connection(path_);
    ASSERT_TRUE(old) << old.error().text();
    auto made = old->execute_batch(R"sql(
      CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at INTEGER NOT NULL,
                             updated_at INTEGER NOT NULL);
      INSERT INTO sessions VALUES ('s1', 'first', 1, 2), ('s2', 'second', 3, 4);
      CREATE TABLE agent_runs (run_id TEXT PRIMARY KEY, session_id TEXT NOT NULL, source TEXT NOT NULL,
        source_ref TEXT, status TEXT NOT NULL, state_version INTEGER NOT NULL DEFAULT 0,
        generation INTEGER NOT NULL DEFAULT 0, mode TEXT NOT NULL, input_message_id TEXT, provider_id TEXT,
        model TEXT, capability_snapshot_json TEXT NOT NULL DEFAULT '{}', started_at INTEGER, finished_at INTEGER,
        heartbeat_at INTEGER, error_code TEXT, error_message TEXT, cancel_reason TEXT,
        created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
      INSERT INTO agent_runs (run_id, session_id, source, status, state_version, mode, created_at, updated_at)
        VALUES ('r1', 's1', 'local', 'running', 3, 'work', 5, 6);
      CREATE TABLE run_waits (wait_id TEXT PRIMARY KEY, run_id TEXT NOT NULL, session_id TEXT NOT NULL,
        generation INTEGER NOT NULL DEFAULT 0, kind TEXT NOT NULL, tool_execution_id TEXT,
        assistant_message_id TEXT, tool_call_id TEXT NOT NULL, action_sha256 TEXT NOT NULL,
        request_json TEXT NOT NULL, continuation_json TEXT NOT NULL, response_json TEXT,
        resume_key TEXT NOT NULL UNIQUE, revision INTEGER NOT NULL DEFAULT 1, fallback_json TEXT,
        deadline_at INTEGER,
        status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'resolved', 'claimed', 'expired', 'cancelled')),
        lease_owner TEXT, lease_expires_at INTEGER, cancel_reason_json TEXT, resolved_at INTEGER,
        claimed_at INTEGER, completed_at INTEGER, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
      INSERT INTO run_waits (wait_id, run_id, session_id, kind, tool_call_id, action_sha256, request_json,
        continuation_json, resume_key, status, created_at, updated_at)
        VALUES ('w1', 'r1', 's1', 'question', 'c1', 'sha', '{}', '{}', 'k1', 'resolved', 7, 8);
    )sql");
    ASSERT_TRUE(made) << made.error().text();
  }
  auto conn = migrate_main_store(path_);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(strings(*conn, "SELECT id, title, pinned, archived, interaction_mode, auto_title_status, goal "
                           "FROM sessions ORDER BY id"),
            (std::vector<std::string>{"s1|first|0|0|work|legacy|NULL|", "s2|second|0|0|work|legacy|NULL|"}));
  EXPECT_EQ(strings(*conn, "SELECT run_id, status, state_version, leave_json, primary_cause_journal_id "
                           "FROM agent_runs"),
            (std::vector<std::string>{"r1|running|3|NULL|NULL|"}));
  // The rebuilt wait table keeps its row and now accepts the 'completed' status.
  EXPECT_EQ(strings(*conn, "SELECT wait_id, status, resume_key FROM run_waits"),
            (std::vector<std::string>{"w1|resolved|k1|"}));
  auto completed = conn->execute("UPDATE run_waits SET status = 'completed' WHERE wait_id = 'w1'");
  ASSERT_TRUE(completed) << completed.error().text();
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'run_waits_legacy_status'"), 0);

  const auto upgraded = catalogue(*conn);
  auto again = migrate_main_store(path_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(catalogue(*again), upgraded);
}

TEST_F(MainStoreMigration, AFailingStepEndsTheMigration) {
  {
    auto old = open_db_connection(path_);
    ASSERT_TRUE(old);
    // A view where a table belongs cannot be created over or altered.
    ASSERT_TRUE(old->execute("CREATE VIEW providers AS SELECT 1 AS id"));
  }
  auto conn = migrate_main_store(path_);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), DbErrorKind::Sql);
}

// The extension step is process-wide and stays registered, so the check runs
// in a forked child and the other migrations of this binary keep the base schema.
TEST_F(MainStoreMigration, RegisteredImChannelStepCreatesItsTablesIdempotently) {
  const auto check = [this]() -> std::string {
    register_main_store_schema_extension(migrate_im_channel_schema);
    std::vector<std::string> first;
    {
      auto conn = migrate_main_store(path_);
      if (!conn) return "first migration: " + conn.error().text();
      for (const char* table : {"channel_accounts", "im_channel_auth_operations", "channel_host_pairings",
                                "channel_session_bindings", "channel_ingest_dedupe_v2", "channel_delivery_contexts",
                                "channel_run_reply_targets", "channel_shadow_events", "channel_migration_conflicts",
                                "channel_deliveries", "channel_delivery_items"}) {
        auto cols = table_column_names(*conn, table);
        if (!cols) return cols.error().text();
        if (cols->empty()) return std::string("missing table ") + table;
      }
      first = catalogue(*conn);
    }
    auto again = migrate_main_store(path_);
    if (!again) return "second migration: " + again.error().text();
    if (catalogue(*again) != first) return "second migration changed the schema";
    return {};
  };
  EXPECT_EXIT(
      {
        const std::string failure = check();
        if (!failure.empty()) std::cerr << failure << std::endl;
        std::exit(failure.empty() && !::testing::Test::HasFailure() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace main_store_migration_test
}  // namespace hadrel::db
