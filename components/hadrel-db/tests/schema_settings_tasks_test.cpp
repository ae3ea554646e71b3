#include <hadrel_db/connection.hpp>
#include <hadrel_db/schema_column_upgrade.hpp>
#include <hadrel_db/schema_settings.hpp>
#include <hadrel_db/schema_tasks.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::db {
namespace schema_settings_tasks_test_detail {

// "name TYPE [NN] [PK] [=default]" — NN = NOT NULL, PK = primary key.
std::string column_line(const DbRow& row) {
  std::string line = fmt::format("{} {}", *row.get_string(0), *row.get_string(1));
  if (*row.get_i64(2) != 0) line += " NN";
  if (*row.get_i64(4) != 0) line += " PK";
  if (auto dflt = *row.get_opt_string(3)) line += fmt::format(" ={}", *dflt);
  return line;
}

struct TableSpec {
  std::string name;
  std::vector<std::string> columns;
  // index name -> "[UNIQUE ][PARTIAL ]col, col DESC"
  std::map<std::string, std::string> indexes;
  // "from -> table(to) ACTION"
  std::vector<std::string> foreign_keys;
};

const std::vector<TableSpec>& settings_tables() {
  static const std::vector<TableSpec> tables = {
      {"providers",
       {"id TEXT PK", "name TEXT NN", "base_url TEXT NN", "api_key TEXT NN", "model TEXT NN",
        "is_default INTEGER NN =0", "preset_id TEXT", "models TEXT NN ='[]'", "api_style TEXT NN ='auto'",
        "model_caps TEXT NN ='[]'"},
       {{"idx_providers_default", "is_default"}},
       {}},
      {"settings", {"key TEXT PK", "value TEXT NN"}, {}, {}},
      {"secret_vault",
       {"id TEXT PK", "kind TEXT NN", "ciphertext BLOB NN", "nonce BLOB NN", "key_version INTEGER NN =1",
        "updated_at INTEGER NN"},
       {{"idx_secret_vault_kind", "kind"}},
       {}},
      {"api_keys",
       {"id TEXT PK", "name TEXT NN", "api_key TEXT NN", "created_at INTEGER NN"},
       {{"sqlite_autoindex_api_keys_2", "UNIQUE api_key"}},
       {}},
      {"developer_api_keys",
       {"id TEXT PK", "name TEXT NN", "key_prefix TEXT NN", "key_hash TEXT NN", "scopes TEXT NN ='[]'",
        "enabled INTEGER NN =1", "created_at INTEGER NN", "last_used_at INTEGER", "expires_at INTEGER"},
       {{"sqlite_autoindex_developer_api_keys_2", "UNIQUE key_hash"}},
       {}},
      {"developer_api_usage",
       {"id TEXT PK", "key_id TEXT NN", "method TEXT NN", "path TEXT NN", "status INTEGER NN",
        "error_code TEXT", "run_id TEXT", "session_id TEXT", "duration_ms INTEGER", "bytes_in INTEGER",
        "bytes_out INTEGER", "request_summary TEXT", "response_summary TEXT", "prompt_tokens INTEGER",
        "completion_tokens INTEGER", "total_tokens INTEGER", "cached_tokens INTEGER", "created_at INTEGER NN"},
       {{"idx_dev_api_usage_created", "created_at DESC"},
        {"idx_dev_api_usage_key_time", "key_id, created_at DESC"},
        {"idx_dev_api_usage_path_time", "path, created_at DESC"}},
       {"key_id -> developer_api_keys(id) CASCADE"}},
      {"mcp_servers",
       {"id TEXT PK", "name TEXT NN", "description TEXT", "command TEXT NN", "args TEXT NN ='[]'",
        "env TEXT NN ='{}'", "auto_start INTEGER NN =1"},
       {},
       {}},
      {"connector_configs",
       {"connector_id TEXT PK", "runtime_kind TEXT NN", "state TEXT NN", "server_id TEXT", "last_error TEXT",
        "updated_at INTEGER NN"},
       {},
       {}},
      {"permission_rules",
       {"id TEXT PK", "tool TEXT NN", "action TEXT NN ='allow'", "created_at INTEGER NN"},
       {{"sqlite_autoindex_permission_rules_2", "UNIQUE tool"}, {"idx_permission_rules_tool", "tool"}},
       {}},
      {"schema_version", {"version INTEGER PK", "applied_at INTEGER NN"}, {}, {}},
      {"llm_usage_daily",
       {"day TEXT PK", "prompt_tokens INTEGER NN =0", "completion_tokens INTEGER NN =0",
        "total_tokens INTEGER NN =0", "call_count INTEGER NN =0", "updated_at INTEGER NN"},
       {},
       {}},
      {"llm_usage_calls",
       {"id TEXT PK", "day TEXT NN", "session_id TEXT", "run_id TEXT", "model TEXT",
        "prompt_tokens INTEGER NN =0", "completion_tokens INTEGER NN =0", "total_tokens INTEGER NN =0",
        "duration_ms INTEGER", "created_at INTEGER NN", "source TEXT", "purpose TEXT",
        "cache_read_tokens INTEGER", "cache_write_tokens INTEGER"},
       {{"idx_llm_usage_calls_created", "created_at DESC"}, {"idx_llm_usage_calls_day", "day, created_at DESC"}},
       {}},
      {"remote_paired_devices",
       {"id TEXT PK", "display_name TEXT NN", "token_hash TEXT NN", "created_at INTEGER NN",
        "last_seen_at INTEGER", "revoked_at INTEGER"},
       {{"idx_remote_paired_devices_token", "token_hash"}},
       {}},
  };
  return tables;
}

const std::vector<TableSpec>& tasks_tables() {
  static const std::vector<TableSpec> tables = {
      {"scheduled_tasks",
       {"id TEXT PK", "name TEXT NN", "prompt TEXT NN", "schedule_kind TEXT NN", "schedule_config TEXT NN ='{}'",
        "enabled INTEGER NN =1", "work_dir TEXT", "mode TEXT NN ='execute'", "model_tier TEXT", "run_hints TEXT",
        "target_session_id TEXT", "fingerprint TEXT", "created_at INTEGER NN", "updated_at INTEGER NN",
        "last_run_at INTEGER", "next_run_at INTEGER", "pause_reason TEXT", "recipe_json TEXT",
        "last_tick_fingerprint TEXT", "last_terminal_code TEXT", "consecutive_terminal_hits INTEGER NN =0"},
       {{"idx_scheduled_tasks_next", "enabled, next_run_at"},
        {"idx_scheduled_tasks_fingerprint", "UNIQUE PARTIAL fingerprint"}},
       {}},
      {"scheduled_task_runs",
       {"id TEXT PK", "task_id TEXT NN", "session_id TEXT NN", "run_id TEXT NN", "status TEXT NN ='running'",
        "started_at INTEGER NN", "definition_updated_at INTEGER", "ended_at INTEGER", "error_message TEXT"},
       {{"idx_scheduled_task_runs_task", "task_id, started_at DESC"}},
       {"task_id -> scheduled_tasks(id) CASCADE"}},
      {"meetings",
       {"id TEXT PK", "title TEXT NN", "status TEXT NN", "fail_stage TEXT", "fail_message TEXT",
        "transcribe_mode TEXT NN", "started_at INTEGER NN", "ended_at INTEGER", "duration_ms INTEGER",
        "audio_path TEXT NN", "transcript_json TEXT", "speaker_alias_json TEXT", "summary_json TEXT",
        "kb_task_ids TEXT", "created_at INTEGER NN", "pinned INTEGER NN =0", "source TEXT", "record_status TEXT",
        "transcribe_status TEXT", "language TEXT", "translation_lang TEXT", "device_id TEXT", "run_mode TEXT",
        "people TEXT", "place TEXT", "system_audio_enabled INTEGER NN =0", "title_locked INTEGER NN =0",
        "deleted_at INTEGER"},
       {{"idx_meetings_created", "created_at DESC"}},
       {}},
      {"meeting_segments",
       {"id TEXT PK", "meeting_id TEXT NN", "seq INTEGER NN =0", "start_ms INTEGER NN =0", "end_ms INTEGER NN =0",
        "speaker TEXT NN =''", "text TEXT NN =''", "translation_text TEXT", "translation_lang TEXT",
        "is_final INTEGER NN =1", "created_at INTEGER NN"},
       {{"idx_meeting_segments_meeting", "meeting_id, seq"}},
       {}},
      {"meeting_bookmarks",
       {"id TEXT PK", "meeting_id TEXT NN", "at_ms INTEGER NN", "note TEXT", "created_at INTEGER NN"},
       {{"idx_meeting_bookmarks_meeting", "meeting_id, at_ms"}},
       {}},
      {"meeting_artifacts",
       {"id TEXT PK", "meeting_id TEXT NN", "kind TEXT NN", "content TEXT NN =''", "version INTEGER NN =1",
        "created_at INTEGER NN", "updated_at INTEGER NN"},
       {{"idx_meeting_artifacts_meeting", "meeting_id, kind"}},
       {}},
      {"meeting_artifact_messages",
       {"id TEXT PK", "meeting_id TEXT NN", "kind TEXT NN", "turn_id TEXT NN", "role TEXT NN", "content TEXT",
        "status TEXT NN", "created_at INTEGER NN"},
       {{"idx_meeting_artifact_messages_meeting", "meeting_id, kind, created_at"}},
       {}},
      {"meeting_todos",
       {"id TEXT PK", "meeting_id TEXT NN", "text TEXT NN", "assignee TEXT", "done INTEGER NN =0",
        "ref_ms INTEGER", "created_at INTEGER NN"},
       {{"idx_meeting_todos_meeting", "meeting_id, created_at"}},
       {}},
  };
  return tables;
}

std::filesystem::path temp_root() {
  if (const char* configured = std::getenv("TOLVANE_TEST_TMP"); configured != nullptr && *configured != '\0') {
    std::filesystem::create_directories(configured);
    return configured;
  }
  return std::filesystem::temp_directory_path();
}

class SchemaSettingsTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    path_ = temp_root() / fmt::format("schema-settings-tasks-{}-{}.sqlite", ::getpid(), counter++);
    auto opened = open_db_connection(path_.string());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    conn_.emplace(std::move(*opened));
  }

  void TearDown() override {
    conn_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ignored;
      std::filesystem::remove(fmt::format("{}{}", path_.string(), suffix), ignored);
    }
  }

  DbConnection& conn() { return *conn_; }

  void exec(std::string_view sql) {
    auto done = conn().execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().text() << "\n" << sql;
  }

  std::vector<DbRow> rows(std::string_view sql, DbParams params = {}) {
    auto result = conn().query_rows(sql, std::move(params));
    EXPECT_TRUE(result.has_value()) << result.error().text() << "\n" << sql;
    return result ? std::move(*result) : std::vector<DbRow>{};
  }

  std::vector<std::string> columns_of(const std::string& table) {
    std::vector<std::string> lines;
    for (const DbRow& row : rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)",
                                 {DbValue::text(table)})) {
      lines.push_back(column_line(row));
    }
    return lines;
  }

  std::map<std::string, std::string> indexes_of(const std::string& table) {
    std::map<std::string, std::string> indexes;
    // Primary-key indexes are implied by the columns; UNIQUE constraints are listed.
    for (const DbRow& index : rows("SELECT name, \"unique\", partial FROM pragma_index_list(?1) WHERE origin <> 'pk'",
                                   {DbValue::text(table)})) {
      const std::string name = *index.get_string(0);
      std::string text;
      if (*index.get_i64(1) != 0) text += "UNIQUE ";
      if (*index.get_i64(2) != 0) text += "PARTIAL ";
      std::string keys;
      for (const DbRow& key : rows("SELECT name, \"desc\" FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno",
                                   {DbValue::text(name)})) {
        if (!keys.empty()) keys += ", ";
        keys += *key.get_string(0);
        if (*key.get_i64(1) != 0) keys += " DESC";
      }
      indexes[name] = text + keys;
    }
    return indexes;
  }

  std::vector<std::string> foreign_keys_of(const std::string& table) {
    std::vector<std::string> keys;
    for (const DbRow& key : rows("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?1)",
                                 {DbValue::text(table)})) {
      keys.push_back(fmt::format("{} -> {}({}) {}", *key.get_string(0), *key.get_string(1), *key.get_string(2),
                                 *key.get_string(3)));
    }
    return keys;
  }

  // Everything the catalogue says about the file, to compare two states.
  std::string catalogue() {
    std::string text;
    for (const DbRow& row : rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name")) {
      text += fmt::format("{}|{}|{}|{}\n", *row.get_string(0), *row.get_string(1), *row.get_string(2),
                          row.get_opt_string(3)->value_or(""));
    }
    return text;
  }

  void expect_tables(const std::vector<TableSpec>& tables) {
    for (const TableSpec& table : tables) {
      SCOPED_TRACE(table.name);
      EXPECT_EQ(columns_of(table.name), table.columns);
      EXPECT_EQ(indexes_of(table.name), table.indexes);
      EXPECT_EQ(foreign_keys_of(table.name), table.foreign_keys);
    }
  }

  void create_all() {
    auto settings = create_settings_tables(conn());
    ASSERT_TRUE(settings.has_value()) << settings.error().text();
    auto settings_columns = upgrade_settings_columns(conn());
    ASSERT_TRUE(settings_columns.has_value()) << settings_columns.error().text();
    auto tasks = create_tasks_tables(conn());
    ASSERT_TRUE(tasks.has_value()) << tasks.error().text();
    auto tasks_columns = upgrade_tasks_columns(conn());
    ASSERT_TRUE(tasks_columns.has_value()) << tasks_columns.error().text();
    auto tasks_indexes = create_tasks_indexes(conn());
    ASSERT_TRUE(tasks_indexes.has_value()) << tasks_indexes.error().text();
  }

  std::filesystem::path path_;
  std::optional<DbConnection> conn_;
};

TEST_F(SchemaSettingsTasksTest, EmptyFileGetsEveryTableColumnDefaultIndexAndReference) {
  create_all();
  expect_tables(settings_tables());
  expect_tables(tasks_tables());
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type = 'trigger'").size(), 0u);
}

TEST_F(SchemaSettingsTasksTest, RunningEveryStepAgainChangesNothing) {
  create_all();
  exec("INSERT INTO providers (id, name, base_url, api_key, model) VALUES ('p1', 'P', 'u', '__LOCAL_STORAGE__', 'm')");
  const std::string before = catalogue();
  create_all();
  EXPECT_EQ(catalogue(), before);
  EXPECT_EQ(rows("SELECT id FROM providers").size(), 1u);
}

TEST_F(SchemaSettingsTasksTest, OlderTablesGainTheirColumnsWithDefaultsAndKeepRows) {
  exec(R"sql(
    CREATE TABLE providers (id TEXT PRIMARY KEY, name TEXT NOT NULL, base_url TEXT NOT NULL,
      api_key TEXT NOT NULL, model TEXT NOT NULL, is_default INTEGER NOT NULL DEFAULT 0);
    INSERT INTO providers (id, name, base_url, api_key, model) VALUES ('p1', 'P', 'u', '__KEYRING__', 'm');
    CREATE TABLE llm_usage_calls (id TEXT PRIMARY KEY, day TEXT NOT NULL, session_id TEXT, run_id TEXT,
      model TEXT, prompt_tokens INTEGER NOT NULL DEFAULT 0, completion_tokens INTEGER NOT NULL DEFAULT 0,
      total_tokens INTEGER NOT NULL DEFAULT 0, duration_ms INTEGER, created_at INTEGER NOT NULL);
    INSERT INTO llm_usage_calls (id, day, total_tokens, created_at) VALUES ('c1', '2024-01-02', 7, 5);
    CREATE TABLE scheduled_tasks (id TEXT PRIMARY KEY, name TEXT NOT NULL, prompt TEXT NOT NULL,
      schedule_kind TEXT NOT NULL, schedule_config TEXT NOT NULL DEFAULT '{}', enabled INTEGER NOT NULL DEFAULT 1,
      work_dir TEXT, mode TEXT NOT NULL DEFAULT 'execute', model_tier TEXT, created_at INTEGER NOT NULL,
      updated_at INTEGER NOT NULL, last_run_at INTEGER, next_run_at INTEGER);
    INSERT INTO scheduled_tasks (id, name, prompt, schedule_kind, created_at, updated_at)
      VALUES ('t1', 'n', 'p', 'daily', 1, 2), ('t2', 'n', 'p', 'daily', 1, 2);
    CREATE TABLE scheduled_task_runs (id TEXT PRIMARY KEY,
      task_id TEXT NOT NULL REFERENCES scheduled_tasks(id) ON DELETE CASCADE, session_id TEXT NOT NULL,
      run_id TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'running', started_at INTEGER NOT NULL,
      ended_at INTEGER, error_message TEXT);
    INSERT INTO scheduled_task_runs (id, task_id, session_id, run_id, started_at) VALUES ('r1', 't1', 's', 'run', 3);
    CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL, status TEXT NOT NULL, fail_stage TEXT,
      transcribe_mode TEXT NOT NULL, started_at INTEGER NOT NULL, ended_at INTEGER, duration_ms INTEGER,
      audio_path TEXT NOT NULL, transcript_json TEXT, speaker_alias_json TEXT, summary_json TEXT,
      kb_task_ids TEXT, created_at INTEGER NOT NULL);
    INSERT INTO meetings (id, title, status, transcribe_mode, started_at, audio_path, created_at)
      VALUES ('m1', 'T', 'done', 'live', 1, '/a', 1);
  )sql");

  create_all();

  // Added columns land after the old ones, so only the set of definitions
  // matches a new file; the indexes are the same.
  for (const auto* tables : {&settings_tables(), &tasks_tables()}) {
    for (const TableSpec& table : *tables) {
      if (table.name == "providers" || table.name == "llm_usage_calls" || table.name == "scheduled_tasks" ||
          table.name == "scheduled_task_runs" || table.name == "meetings") {
        SCOPED_TRACE(table.name);
        auto actual = columns_of(table.name);
        auto expected = table.columns;
        std::ranges::sort(actual);
        std::ranges::sort(expected);
        EXPECT_EQ(actual, expected);
        EXPECT_EQ(indexes_of(table.name), table.indexes);
      }
    }
  }
  EXPECT_EQ(columns_of("scheduled_task_runs").back(), "definition_updated_at INTEGER");

  auto provider = rows("SELECT api_key, preset_id, models, api_style, model_caps FROM providers");
  ASSERT_EQ(provider.size(), 1u);
  EXPECT_EQ(*provider[0].get_string(0), "__KEYRING__");
  EXPECT_FALSE(provider[0].get_opt_string(1)->has_value());
  EXPECT_EQ(*provider[0].get_string(2), "[]");
  EXPECT_EQ(*provider[0].get_string(3), "auto");
  EXPECT_EQ(*provider[0].get_string(4), "[]");

  auto call = rows("SELECT total_tokens, source, cache_read_tokens FROM llm_usage_calls");
  ASSERT_EQ(call.size(), 1u);
  EXPECT_EQ(*call[0].get_i64(0), 7);
  EXPECT_FALSE(call[0].get_opt_string(1)->has_value());
  EXPECT_FALSE(call[0].get_opt_i64(2)->has_value());

  auto tasks = rows("SELECT consecutive_terminal_hits, fingerprint FROM scheduled_tasks ORDER BY id");
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(*tasks[0].get_i64(0), 0);
  EXPECT_FALSE(tasks[1].get_opt_string(1)->has_value());

  auto meeting = rows("SELECT title, pinned, system_audio_enabled, title_locked, deleted_at FROM meetings");
  ASSERT_EQ(meeting.size(), 1u);
  EXPECT_EQ(*meeting[0].get_string(0), "T");
  EXPECT_EQ(*meeting[0].get_i64(1), 0);
  EXPECT_EQ(*meeting[0].get_i64(2), 0);
  EXPECT_EQ(*meeting[0].get_i64(3), 0);
  EXPECT_FALSE(meeting[0].get_opt_i64(4)->has_value());

  EXPECT_EQ(rows("SELECT id FROM scheduled_task_runs WHERE definition_updated_at IS NULL").size(), 1u);
}

TEST_F(SchemaSettingsTasksTest, UpgradingAMissingTableFails) {
  struct Case {
    const char* name;
    DbResult<void> (*upgrade)(DbConnection&);
  };
  for (const Case& c : {Case{"settings", &upgrade_settings_columns}, Case{"tasks", &upgrade_tasks_columns}}) {
    SCOPED_TRACE(c.name);
    auto upgraded = c.upgrade(conn());
    ASSERT_FALSE(upgraded.has_value());
    EXPECT_NE(upgraded.error().text().find("no such table"), std::string::npos) << upgraded.error().text();
  }
}

TEST_F(SchemaSettingsTasksTest, FailedCreationLeavesNothingBehind) {
  // An older, incompatible table makes one of the group's indexes fail.
  exec("CREATE TABLE remote_paired_devices (id TEXT PRIMARY KEY)");
  exec("CREATE TABLE meeting_todos (id TEXT PRIMARY KEY)");
  EXPECT_FALSE(create_settings_tables(conn()).has_value());
  EXPECT_FALSE(create_tasks_tables(conn()).has_value());
  EXPECT_TRUE(rows("SELECT name FROM sqlite_master WHERE name IN ('providers', 'scheduled_tasks')").empty());
  // The failed script left no savepoint or transaction open.
  exec("BEGIN; COMMIT;");
}

TEST_F(SchemaSettingsTasksTest, UniqueKeysRefuseSecondRows) {
  create_all();
  exec("INSERT INTO permission_rules (id, tool, created_at) VALUES ('r1', 'bash', 1)");
  EXPECT_EQ(*rows("SELECT action FROM permission_rules")[0].get_string(0), "allow");

  exec("INSERT INTO scheduled_tasks (id, name, prompt, schedule_kind, created_at, updated_at) "
       "VALUES ('t1', 'n', 'p', 'daily', 1, 1), ('t2', 'n', 'p', 'daily', 1, 1)");  // NULL fingerprints coexist
  exec("UPDATE scheduled_tasks SET fingerprint = 'f' WHERE id = 't1'");

  for (std::string_view sql : {
           "INSERT INTO permission_rules (id, tool, created_at) VALUES ('r2', 'bash', 2)",
           "UPDATE scheduled_tasks SET fingerprint = 'f' WHERE id = 't2'",
           "INSERT INTO developer_api_keys (id, name, key_prefix, key_hash, created_at) VALUES ('k1','a','p','h',1), "
           "('k2','b','p','h',1)",
       }) {
    SCOPED_TRACE(sql);
    auto result = conn().execute(sql);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(db_error_is_unique_violation(result.error())) << result.error().text();
  }
}

TEST_F(SchemaSettingsTasksTest, FingerprintIndexCannotBeBuiltOverDuplicates) {
  exec("CREATE TABLE scheduled_tasks (id TEXT PRIMARY KEY, name TEXT NOT NULL, prompt TEXT NOT NULL, "
       "schedule_kind TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, fingerprint TEXT)");
  exec("INSERT INTO scheduled_tasks (id, name, prompt, schedule_kind, created_at, updated_at, fingerprint) "
       "VALUES ('t1', 'n', 'p', 'daily', 1, 1, 'f'), ('t2', 'n', 'p', 'daily', 1, 1, 'f')");
  auto created = create_tasks_indexes(conn());
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(db_error_is_unique_violation(created.error())) << created.error().text();
}

TEST_F(SchemaSettingsTasksTest, DeletingAParentCascades) {
  create_all();
  exec(R"sql(
    INSERT INTO developer_api_keys (id, name, key_prefix, key_hash, created_at) VALUES ('k1', 'a', 'p', 'h', 1);
    INSERT INTO developer_api_usage (id, key_id, method, path, status, created_at) VALUES ('u1', 'k1', 'GET', '/', 200, 1);
    INSERT INTO scheduled_tasks (id, name, prompt, schedule_kind, created_at, updated_at) VALUES ('t1', 'n', 'p', 'd', 1, 1);
    INSERT INTO scheduled_task_runs (id, task_id, session_id, run_id, started_at) VALUES ('r1', 't1', 's', 'run', 1);
    DELETE FROM developer_api_keys;
    DELETE FROM scheduled_tasks;
  )sql");
  EXPECT_TRUE(rows("SELECT id FROM developer_api_usage").empty());
  EXPECT_TRUE(rows("SELECT id FROM scheduled_task_runs").empty());
}

TEST_F(SchemaSettingsTasksTest, AddMissingColumnsRunsOnlyWhatTheTableLacks) {
  exec("CREATE TABLE sample (id TEXT PRIMARY KEY, kept TEXT)");
  exec("INSERT INTO sample (id, kept) VALUES ('a', 'x')");
  const std::vector<std::string_view> statements = {
      "ALTER TABLE sample ADD COLUMN kept TEXT NOT NULL DEFAULT 'other'",  // present: skipped
      "alter table sample add column added INTEGER NOT NULL DEFAULT 3",
  };
  for (int pass = 0; pass < 2; ++pass) {
    auto added = add_missing_columns(conn(), statements);
    ASSERT_TRUE(added.has_value()) << added.error().text();
  }
  EXPECT_EQ(columns_of("sample"), (std::vector<std::string>{"id TEXT PK", "kept TEXT", "added INTEGER NN =3"}));
  auto row = rows("SELECT kept, added FROM sample");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(*row[0].get_string(0), "x");
  EXPECT_EQ(*row[0].get_i64(1), 3);
}

}  // namespace schema_settings_tasks_test_detail
}  // namespace hadrel::db
