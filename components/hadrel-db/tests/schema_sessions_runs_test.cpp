#include <hadrel_db/connection.hpp>
#include <hadrel_db/schema_runs.hpp>
#include <hadrel_db/schema_sessions.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::db {
namespace schema_sessions_runs_test_detail {

// One expected column, written "name TYPE [NN] [PK] [=default] [ADD] [LATE]":
// NN = NOT NULL, PK = part of the primary key, ADD = in an added-column list,
// LATE = only in an added-column list (not in the base CREATE TABLE).
struct ColumnSpec {
  std::string name;
  std::string type;
  bool not_null = false;
  bool pk = false;
  std::optional<std::string> dflt;
  bool added = false;
  bool late = false;
};

ColumnSpec parse_column(std::string_view text) {
  std::istringstream in{std::string(text)};
  ColumnSpec c;
  in >> c.name >> c.type;
  std::string word;
  while (in >> word) {
    if (word == "NN") c.not_null = true;
    else if (word == "PK") c.pk = true;
    else if (word == "ADD") c.added = true;
    else if (word == "LATE") c.added = c.late = true;
    else if (word.starts_with('=')) c.dflt = word.substr(1);
    else ADD_FAILURE() << "bad column spec word " << word;
  }
  return c;
}

struct TableSpec {
  std::string name;
  std::vector<std::string_view> columns;
  // index name -> "col, col DESC" (key columns in order), prefixed "UNIQUE " when unique.
  std::map<std::string, std::string> indexes;
  // "from -> table(to) ACTION"
  std::set<std::string> foreign_keys;
};

const std::vector<TableSpec>& expected_tables() {
  static const std::vector<TableSpec> tables = {
      {"work_handoffs",
       {"operation_id TEXT PK", "receipt_json TEXT NN", "created_at INTEGER NN"},
       {},
       {}},
      {"sessions",
       {"id TEXT PK", "title TEXT NN", "created_at INTEGER NN", "updated_at INTEGER NN",
        "pinned INTEGER NN =0 ADD", "archived INTEGER NN =0 ADD", "group_color TEXT ADD",
        "group_name TEXT ADD", "channel_kind TEXT ADD", "channel_name TEXT ADD",
        "channel_connector_id TEXT ADD", "channel_account_id TEXT ADD", "channel_external_id TEXT ADD",
        "channel_admission_policy TEXT ADD", "channel_reply_policy TEXT ADD", "work_dir TEXT ADD",
        "auto_title_status TEXT NN ='legacy' ADD", "title_locked INTEGER NN =0 ADD",
        "interaction_mode TEXT NN ='work' ADD", "kb_ingest_cursor TEXT LATE", "checkpoint_cursor TEXT LATE",
        "goal TEXT LATE"},
       {{"idx_sessions_updated", "updated_at DESC"}, {"idx_sessions_archived_updated", "archived, updated_at DESC"}},
       {}},
      {"session_execution_targets",
       {"session_id TEXT PK", "target_id TEXT NN", "bound_at INTEGER NN"},
       {},
       {"session_id -> sessions(id) CASCADE"}},
      {"session_group_prefs",
       {"name TEXT PK", "color TEXT", "sort_order INTEGER NN =0", "updated_at INTEGER NN"},
       {},
       {}},
      {"conversation_memory",
       {"session_id TEXT PK", "summary TEXT NN", "covered_through_message_id TEXT", "updated_at INTEGER NN"},
       {},
       {"session_id -> sessions(id) CASCADE"}},
      {"conversation_send_receipts",
       {"operation_id TEXT PK", "session_id TEXT NN", "message_id TEXT NN"},
       {{"idx_conversation_send_receipts_session", "session_id"}},
       {"session_id -> sessions(id) CASCADE"}},
      {"messages",
       {"id TEXT PK", "session_id TEXT NN", "role TEXT NN", "content TEXT NN", "run_id TEXT ADD", "tool_calls TEXT",
        "tool_call_id TEXT", "thinking TEXT ADD", "provider_data TEXT ADD", "tool_is_error INTEGER ADD",
        "attachments TEXT ADD", "run_hints TEXT ADD", "source TEXT ADD", "source_queue_id TEXT ADD",
        "created_at INTEGER NN"},
       {{"idx_messages_session", "session_id, created_at"},
        {"idx_messages_run", "run_id"},
        {"idx_messages_source_queue", "UNIQUE source_queue_id"}},
       {"session_id -> sessions(id) CASCADE"}},
      {"session_todos",
       {"session_id TEXT PK", "todos_json TEXT NN ='[]'", "updated_at INTEGER NN"},
       {},
       {"session_id -> sessions(id) CASCADE"}},
      {"session_context_usage",
       {"session_id TEXT PK", "run_id TEXT", "snapshot_json TEXT NN", "updated_at INTEGER NN"},
       {},
       {"session_id -> sessions(id) CASCADE"}},
      {"session_branch_state",
       {"session_id TEXT PK", "leaf_message_id TEXT", "updated_at INTEGER NN"},
       {},
       {"session_id -> sessions(id) CASCADE"}},
      {"message_parents",
       {"message_id TEXT PK", "session_id TEXT NN", "parent_id TEXT"},
       {{"idx_message_parents_session", "session_id"}},
       {"session_id -> sessions(id) CASCADE"}},
      {"task_evidence_snapshots",
       {"session_id TEXT PK", "updated_at INTEGER NN", "snapshot_json TEXT NN"},
       {},
       {"session_id -> sessions(id) CASCADE"}},
      {"session_plans",
       {"session_id TEXT NN PK", "run_id TEXT NN PK", "summary TEXT", "steps_json TEXT NN",
        "approved INTEGER NN =0", "created_at INTEGER NN"},
       {{"idx_session_plans_session", "session_id, approved, created_at DESC"}},
       {"session_id -> sessions(id) CASCADE"}},
      {"session_artifacts",
       {"session_id TEXT NN PK", "path_normalized TEXT NN PK", "created_by_run TEXT", "created_at INTEGER NN"},
       {{"idx_session_artifacts_session", "session_id"}},
       {"session_id -> sessions(id) CASCADE"}},
      {"artifacts",
       {"id TEXT PK", "session_id TEXT NN", "run_id TEXT ADD", "kind TEXT NN", "title TEXT NN", "path TEXT NN",
        "logical_path TEXT ADD", "latest_version_id TEXT ADD", "revision INTEGER NN =0 ADD",
        "content_sha256 TEXT ADD", "size_bytes INTEGER ADD", "artifact_purpose TEXT ADD", "created_at INTEGER NN"},
       {{"idx_artifacts_session", "session_id, created_at"},
        {"idx_artifacts_logical_path", "session_id, logical_path"}},
       {"session_id -> sessions(id) CASCADE"}},
      {"artifact_versions",
       {"id TEXT PK", "artifact_id TEXT NN", "session_id TEXT NN", "run_id TEXT", "revision INTEGER NN",
        "logical_path TEXT NN", "snapshot_path TEXT NN", "content_sha256 TEXT NN", "size_bytes INTEGER NN",
        "kind TEXT NN", "title TEXT NN", "created_at INTEGER NN"},
       {{"idx_artifact_versions_artifact", "artifact_id, revision DESC"},
        {"idx_artifact_versions_session", "session_id, created_at DESC"}},
       {"artifact_id -> artifacts(id) CASCADE", "session_id -> sessions(id) CASCADE"}},
      // Runs and their ledger.
      {"agent_runs",
       {"run_id TEXT PK", "session_id TEXT NN", "source TEXT NN", "source_ref TEXT", "status TEXT NN",
        "state_version INTEGER NN =0", "generation INTEGER NN =0", "mode TEXT NN", "input_message_id TEXT",
        "provider_id TEXT", "model TEXT", "capability_snapshot_json TEXT NN ='{}'", "started_at INTEGER",
        "finished_at INTEGER", "heartbeat_at INTEGER", "error_code TEXT", "error_message TEXT",
        "primary_cause_journal_id INTEGER ADD", "cancel_reason TEXT", "leave_json TEXT ADD",
        "created_at INTEGER NN", "updated_at INTEGER NN"},
       {{"idx_agent_runs_session_status", "session_id, status, updated_at DESC"},
        {"idx_agent_runs_session_started", "session_id, started_at DESC"},
        {"idx_agent_runs_status", "status, updated_at DESC"}},
       {"session_id -> sessions(id) CASCADE", "input_message_id -> messages(id) SET NULL"}},
      {"run_events",
       {"journal_id INTEGER PK", "run_id TEXT NN", "session_id TEXT NN", "event_type TEXT NN",
        "state_version INTEGER NN", "generation INTEGER NN =0 ADD", "schema_version INTEGER NN",
        "payload_json TEXT NN", "created_at INTEGER NN"},
       {{"idx_run_events_run", "run_id, journal_id"}, {"idx_run_events_session", "session_id, journal_id"}},
       {"run_id -> agent_runs(run_id) CASCADE", "session_id -> sessions(id) CASCADE"}},
      {"run_plans",
       {"plan_id TEXT PK", "run_id TEXT NN", "session_id TEXT NN", "generation INTEGER NN =0 ADD",
        "parent_plan_id TEXT", "version INTEGER NN", "policy TEXT NN", "depth TEXT NN", "state TEXT NN",
        "last_replan_reason TEXT ADD", "spec_json TEXT NN", "created_at INTEGER NN", "updated_at INTEGER NN"},
       {{"idx_run_plans_session_updated", "session_id, updated_at DESC"}},
       {"run_id -> agent_runs(run_id) CASCADE", "session_id -> sessions(id) CASCADE",
        "parent_plan_id -> run_plans(plan_id) SET NULL"}},
      {"run_completion_actions",
       {"id TEXT PK", "run_id TEXT NN", "kind TEXT NN", "action_key TEXT NN", "payload_json TEXT NN",
        "status TEXT NN ='pending'", "attempts INTEGER NN =0", "last_error TEXT", "processing_at INTEGER",
        "completed_at INTEGER", "created_at INTEGER NN", "updated_at INTEGER NN"},
       {{"idx_run_completion_actions_status", "status, updated_at"},
        {"idx_run_completion_actions_run", "run_id, kind"}},
       {"run_id -> agent_runs(run_id) CASCADE"}},
      {"tool_executions",
       {"id TEXT PK", "run_id TEXT NN", "session_id TEXT NN", "generation INTEGER NN =0",
        "assistant_message_id TEXT", "tool_call_id TEXT NN", "tool_name TEXT NN", "action_sha256 TEXT NN",
        "payload_json TEXT NN", "effect_class TEXT NN", "retry_class TEXT NN", "idempotency_scope TEXT NN",
        "idempotency_key TEXT NN", "initial_status TEXT NN", "status TEXT NN", "revision INTEGER NN =1",
        "attempts INTEGER NN =0", "lease_owner TEXT", "lease_expires_at INTEGER", "result_json TEXT",
        "receipt_json TEXT", "error_code TEXT", "error_message TEXT", "started_at INTEGER", "completed_at INTEGER",
        "created_at INTEGER NN", "updated_at INTEGER NN"},
       {{"idx_tool_executions_status_lease", "status, lease_expires_at, updated_at"},
        {"idx_tool_executions_session", "session_id, created_at"}},
       {"run_id -> agent_runs(run_id) CASCADE"}},
      {"run_waits",
       {"wait_id TEXT PK", "run_id TEXT NN", "session_id TEXT NN", "generation INTEGER NN =0", "kind TEXT NN",
        "tool_execution_id TEXT", "assistant_message_id TEXT", "tool_call_id TEXT NN", "action_sha256 TEXT NN",
        "request_json TEXT NN", "continuation_json TEXT NN", "response_json TEXT", "resume_key TEXT NN",
        "revision INTEGER NN =1", "fallback_json TEXT", "deadline_at INTEGER", "status TEXT NN ='pending'",
        "lease_owner TEXT", "lease_expires_at INTEGER", "cancel_reason_json TEXT", "resolved_at INTEGER",
        "claimed_at INTEGER", "completed_at INTEGER", "created_at INTEGER NN", "updated_at INTEGER NN"},
       {{"idx_run_waits_status_deadline", "status, deadline_at, updated_at"},
        {"idx_run_waits_session_status", "session_id, status, created_at"},
        {"idx_run_waits_run_generation", "run_id, generation, status"}},
       {"run_id -> agent_runs(run_id) CASCADE", "tool_execution_id -> tool_executions(id) SET NULL"}},
      {"run_input_queue",
       {"id TEXT PK", "session_id TEXT NN", "run_id TEXT", "mode TEXT NN", "text TEXT NN",
        "position INTEGER NN =0 ADD", "priority INTEGER NN =0 ADD", "revision INTEGER NN =1 ADD",
        "created_at INTEGER NN", "updated_at INTEGER NN =0 ADD"},
       {{"idx_run_input_queue_session", "session_id, created_at"},
        {"idx_run_input_queue_order", "session_id, priority DESC, position, created_at"}},
       {"session_id -> sessions(id) CASCADE"}},
      {"run_feedback",
       {"run_id TEXT PK", "session_id TEXT NN", "message_id TEXT", "positive INTEGER NN",
        "reason_ids_json TEXT NN ='[]'", "comment TEXT", "created_at INTEGER NN", "updated_at INTEGER NN"},
       {{"idx_run_feedback_session", "session_id, updated_at DESC"}},
       {"session_id -> sessions(id) CASCADE"}},
      {"agent_tasks",
       {"session_id TEXT NN PK", "id TEXT NN PK", "parent_id TEXT", "status TEXT NN ='open'", "summary TEXT NN",
        "owner TEXT", "created_at INTEGER NN", "last_event_at INTEGER NN", "ended_at INTEGER",
        "cleanup_after INTEGER"},
       {{"idx_agent_tasks_session", "session_id, status"}},
       {"session_id -> sessions(id) CASCADE"}},
      {"agent_task_events",
       {"id INTEGER PK", "session_id TEXT NN", "task_id TEXT NN", "at INTEGER NN", "kind TEXT NN", "summary TEXT"},
       {{"idx_agent_task_events_task", "session_id, task_id, at"}},
       {"session_id -> sessions(id) CASCADE"}},
      {"subagent_runs",
       {"id TEXT PK", "parent_run_id TEXT NN", "root_run_id TEXT ADD", "depth INTEGER NN =1 ADD",
        "session_id TEXT NN", "agent_type TEXT NN", "status TEXT NN", "task TEXT NN", "display_name TEXT ADD",
        "work_dir TEXT", "delivery_key TEXT", "report_preview TEXT", "bound_task_id TEXT", "created_at INTEGER NN",
        "updated_at INTEGER NN", "finished_at INTEGER", "error TEXT", "report_text TEXT LATE"},
       {{"idx_subagent_runs_session", "session_id, status"},
        {"idx_subagent_runs_parent", "parent_run_id"},
        {"idx_subagent_runs_root", "root_run_id"}},
       {"session_id -> sessions(id) CASCADE"}},
      {"subagent_events",
       {"seq INTEGER PK", "sub_run_id TEXT NN", "session_id TEXT NN", "kind TEXT NN", "summary TEXT NN",
        "tool_name TEXT", "call_id TEXT", "is_error INTEGER", "status_code TEXT ADD", "created_at INTEGER NN"},
       {{"idx_subagent_events_run", "sub_run_id, seq"}},
       {"sub_run_id -> subagent_runs(id) CASCADE", "session_id -> sessions(id) CASCADE"}},
      {"computer_use_audit",
       {"id TEXT PK", "run_id TEXT NN", "session_id TEXT NN", "platform TEXT NN", "app_id TEXT", "root_ref TEXT",
        "state_id TEXT", "action_summary_json TEXT NN", "policy_decision TEXT NN", "outcome TEXT NN",
        "before_hash TEXT", "after_hash TEXT", "created_at INTEGER NN"},
       {{"idx_computer_use_audit_created", "created_at DESC"},
        {"idx_computer_use_audit_session", "session_id, created_at DESC"}},
       {}},
      {"browser_bridge_events",
       {"id TEXT PK", "target_session_id TEXT", "kind TEXT NN", "payload_json TEXT NN", "created_at INTEGER NN",
        "consumed_at INTEGER"},
       {{"idx_browser_bridge_events_session", "target_session_id, consumed_at, created_at DESC"}},
       {"target_session_id -> sessions(id) SET NULL"}},
  };
  return tables;
}

// Unique constraints SQLite backs with automatic indexes; the numbering follows
// the primary key (index 1 for a TEXT key).
const std::map<std::string, std::map<std::string, std::string>>& expected_auto_indexes() {
  static const std::map<std::string, std::map<std::string, std::string>> autos = {
      {"artifacts", {{"sqlite_autoindex_artifacts_2", "UNIQUE session_id, path"}}},
      {"run_plans", {{"sqlite_autoindex_run_plans_2", "UNIQUE run_id"}}},
      {"run_completion_actions", {{"sqlite_autoindex_run_completion_actions_2", "UNIQUE run_id, kind, action_key"}}},
      {"tool_executions",
       {{"sqlite_autoindex_tool_executions_2", "UNIQUE run_id, tool_call_id"},
        {"sqlite_autoindex_tool_executions_3", "UNIQUE idempotency_scope, idempotency_key"}}},
      {"run_waits",
       {{"sqlite_autoindex_run_waits_2", "UNIQUE resume_key"},
        {"sqlite_autoindex_run_waits_3", "UNIQUE run_id, tool_call_id"}}},
      {"artifact_versions", {{"sqlite_autoindex_artifact_versions_2", "UNIQUE artifact_id, revision"}}},
  };
  return autos;
}

std::filesystem::path test_tmp_root() {
  if (const char* dir = std::getenv("TOLVANE_TEST_TMP"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  return std::filesystem::temp_directory_path();
}

std::string value_text(const DbValue& v) {
  switch (v.kind()) {
    case DbValueKind::Null: return "NULL";
    case DbValueKind::Integer: return std::to_string(v.as_integer());
    case DbValueKind::Text: return v.as_text();
    default: return "?";
  }
}

class SchemaSessionsRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = test_tmp_root() / fmt::format("schema-sessions-runs-{}-{}", ::getpid(), counter++);
    std::filesystem::create_directories(dir_);
    auto conn = open_db_connection((dir_ / "hadrel.sqlite").string());
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    conn_.emplace(std::move(*conn));
  }
  void TearDown() override {
    conn_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  DbConnection& conn() { return *conn_; }

  void exec(std::string_view sql) {
    auto done = conn().execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().text();
  }
  // The engine's message when `sql` fails, nothing when it succeeds.
  std::optional<std::string> failure_of(std::string_view sql) {
    auto done = conn().execute_batch(sql);
    if (done) return std::nullopt;
    return done.error().text();
  }
  std::vector<std::vector<std::string>> rows(std::string_view sql) {
    std::vector<std::vector<std::string>> out;
    auto got = conn().query_rows(sql);
    EXPECT_TRUE(got.has_value()) << sql << ": " << (got ? "" : got.error().text());
    if (!got) return out;
    for (const DbRow& row : *got) {
      std::vector<std::string> cells;
      for (const DbValue& v : row.values()) cells.push_back(value_text(v));
      out.push_back(std::move(cells));
    }
    return out;
  }
  std::string scalar(std::string_view sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }

  void create_all() {
    for (auto step : {create_sessions_tables, create_runs_tables, upgrade_sessions_columns, upgrade_runs_columns,
                      create_sessions_indexes, create_runs_indexes}) {
      auto done = step(conn());
      ASSERT_TRUE(done.has_value()) << done.error().text();
    }
  }

  // Every catalogue entry of the file, by type and name, with its SQL.
  std::vector<std::vector<std::string>> catalogue() {
    return rows("SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
  }

  // "name TYPE [NN] [PK] [=default]" of every column, in physical order.
  std::vector<std::string> column_lines(const std::string& table) {
    std::vector<std::string> out;
    for (auto& r : rows(fmt::format("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('{}')",
                                    table))) {
      std::string line = fmt::format("{} {}", r[0], r[1]);
      if (r[2] == "1") line += " NN";
      if (r[4] != "0") line += " PK";
      if (r[3] != "NULL") line += " =" + r[3];
      out.push_back(line);
    }
    return out;
  }

  static std::string spec_line(const ColumnSpec& c) {
    std::string line = fmt::format("{} {}", c.name, c.type);
    if (c.not_null) line += " NN";
    if (c.pk) line += " PK";
    if (c.dflt) line += " =" + *c.dflt;
    return line;
  }

  std::map<std::string, std::string> index_lines(const std::string& table) {
    std::map<std::string, std::string> out;
    for (auto& idx : rows(fmt::format("SELECT name, \"unique\", origin FROM pragma_index_list('{}')", table))) {
      if (idx[2] == "pk") continue;
      std::string cols;
      for (auto& key : rows(fmt::format(
               "SELECT name, \"desc\" FROM pragma_index_xinfo('{}') WHERE key = 1 ORDER BY seqno", idx[0]))) {
        if (!cols.empty()) cols += ", ";
        cols += key[0];
        if (key[1] == "1") cols += " DESC";
      }
      out[idx[0]] = (idx[1] == "1" ? "UNIQUE " : "") + cols;
    }
    return out;
  }

  std::set<std::string> foreign_key_lines(const std::string& table) {
    std::set<std::string> out;
    for (auto& fk : rows(fmt::format("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('{}')",
                                     table))) {
      std::string action = fk[3] == "NO ACTION" ? "" : " " + fk[3];
      out.insert(fmt::format("{} -> {}({}){}", fk[0], fk[1], fk[2], action));
    }
    return out;
  }

  std::filesystem::path dir_;
  std::optional<DbConnection> conn_;
};

TEST_F(SchemaSessionsRunsTest, NewFileHasEveryTableColumnDefaultIndexAndReference) {
  create_all();
  std::set<std::string> expected_names;
  for (const TableSpec& t : expected_tables()) {
    SCOPED_TRACE(t.name);
    expected_names.insert(t.name);
    // Base columns first in declared order, then the added-only ones.
    std::vector<std::string> want;
    for (auto text : t.columns) {
      if (!parse_column(text).late) want.push_back(spec_line(parse_column(text)));
    }
    for (auto text : t.columns) {
      if (parse_column(text).late) want.push_back(spec_line(parse_column(text)));
    }
    EXPECT_EQ(column_lines(t.name), want);

    auto want_indexes = t.indexes;
    if (auto autos = expected_auto_indexes().find(t.name); autos != expected_auto_indexes().end()) {
      want_indexes.insert(autos->second.begin(), autos->second.end());
    }
    EXPECT_EQ(index_lines(t.name), want_indexes);
    EXPECT_EQ(foreign_key_lines(t.name), t.foreign_keys);
  }

  std::set<std::string> tables;
  for (auto& r : rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
    tables.insert(r[0]);
  }
  EXPECT_EQ(tables, expected_names);
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), "0");
  // Journal-like tables keep their positions forever.
  for (std::string_view table : {"run_events", "agent_task_events", "subagent_events"}) {
    EXPECT_NE(scalar(fmt::format("SELECT sql FROM sqlite_master WHERE name = '{}'", table)).find("AUTOINCREMENT"),
              std::string::npos)
        << table;
  }
}

TEST_F(SchemaSessionsRunsTest, RunningEveryStepTwiceChangesNothing) {
  create_all();
  exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 1, 1)");
  auto before = catalogue();
  create_all();
  EXPECT_EQ(catalogue(), before);
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions"), "1");
}

TEST_F(SchemaSessionsRunsTest, TableStepIsAllOrNothingInsideAnOpenTransaction) {
  exec("BEGIN");
  auto done = create_sessions_tables(conn());
  ASSERT_TRUE(done.has_value()) << done.error().text();
  exec("ROLLBACK");
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master"), "0");

  // A failure part-way (the last table's name taken by a view, which cannot
  // be indexed) leaves none of the group's tables behind.
  exec("CREATE VIEW run_feedback AS SELECT 1 AS x");
  EXPECT_FALSE(create_runs_tables(conn()).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'agent_runs'"), "0");
}

TEST_F(SchemaSessionsRunsTest, UpgradeAddsMissingColumnsAndKeepsRows) {
  // An old file: every table without its added columns, one row in each.
  for (const TableSpec& t : expected_tables()) {
    std::vector<std::string> defs;
    std::vector<std::string> names;
    std::vector<std::string> values;
    std::vector<std::string> pk;
    for (auto text : t.columns) {
      ColumnSpec c = parse_column(text);
      if (c.added) continue;
      std::string def = fmt::format("{} {}", c.name, c.type);
      if (c.not_null) def += " NOT NULL";
      if (c.dflt) def += " DEFAULT " + *c.dflt;
      defs.push_back(def);
      if (c.pk) pk.push_back(c.name);
      names.push_back(c.name);
      values.push_back(c.type == "INTEGER" ? "7" : "'old'");
    }
    defs.push_back(fmt::format("PRIMARY KEY ({})", fmt::join(pk, ", ")));
    exec(fmt::format("CREATE TABLE {} ({})", t.name, fmt::join(defs, ", ")));
    exec(fmt::format("INSERT INTO {} ({}) VALUES ({})", t.name, fmt::join(names, ", "), fmt::join(values, ", ")));
  }
  // Before the columns exist, the indexes on them cannot be built.
  EXPECT_FALSE(create_sessions_indexes(conn()).has_value());
  EXPECT_FALSE(create_runs_indexes(conn()).has_value());

  create_all();

  for (const TableSpec& t : expected_tables()) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM {}", t.name)), "1");
    // Same columns and definitions as a new file (added ones come last here).
    std::multiset<std::string> want;
    for (auto text : t.columns) want.insert(spec_line(parse_column(text)));
    auto got_lines = column_lines(t.name);
    EXPECT_EQ(std::multiset<std::string>(got_lines.begin(), got_lines.end()), want);
    for (auto text : t.columns) {
      ColumnSpec c = parse_column(text);
      std::string want_value = !c.added ? (c.type == "INTEGER" ? "7" : "old")
                               : c.dflt ? (c.dflt->starts_with('\'') ? c.dflt->substr(1, c.dflt->size() - 2) : *c.dflt)
                                        : "NULL";
      EXPECT_EQ(scalar(fmt::format("SELECT {} FROM {}", c.name, t.name)), want_value) << c.name;
    }
    for (const auto& [name, cols] : t.indexes) {
      EXPECT_EQ(index_lines(t.name)[name], cols);
    }
  }
  // An upgraded run_plans carries no CHECK on the added generation.
  EXPECT_EQ(failure_of("UPDATE run_plans SET generation = -1"), std::nullopt);
}

TEST_F(SchemaSessionsRunsTest, UpgradeOfAMissingTableFails) {
  EXPECT_FALSE(upgrade_sessions_columns(conn()).has_value());
  EXPECT_FALSE(upgrade_runs_columns(conn()).has_value());
}

TEST_F(SchemaSessionsRunsTest, KeysAndChecksRefuseWhatTheyShould) {
  create_all();
  exec(R"sql(
    INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 1, 1);
    INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('m1', 's1', 'user', 'hi', 1);
    INSERT INTO agent_runs (run_id, session_id, source, status, mode, input_message_id, created_at, updated_at)
      VALUES ('r1', 's1', 'local', 'no such status', 'work', 'm1', 1, 1);
    INSERT INTO tool_executions (id, run_id, session_id, tool_call_id, tool_name, action_sha256, payload_json,
        effect_class, retry_class, idempotency_scope, idempotency_key, initial_status, status, created_at, updated_at)
      VALUES ('t1', 'r1', 's1', 'c1', 'tool', 'h', '{}', 'pure_read', 'safe', 'scope', 'k1', 'planned', 'planned', 1, 1);
    INSERT INTO run_waits (wait_id, run_id, session_id, kind, tool_execution_id, tool_call_id, action_sha256,
        request_json, continuation_json, resume_key, created_at, updated_at)
      VALUES ('w1', 'r1', 's1', 'question', 't1', 'c1', 'h', '{}', '{}', 'rk1', 1, 1);
    INSERT INTO artifacts (id, session_id, kind, title, path, created_at) VALUES ('a1', 's1', 'file', 'A', '/p', 1);
    INSERT INTO artifact_versions (id, artifact_id, session_id, revision, logical_path, snapshot_path,
        content_sha256, size_bytes, kind, title, created_at)
      VALUES ('v1', 'a1', 's1', 1, 'p', '/snap', 'h', 1, 'file', 'A', 1);
  )sql");

  const std::string tool = R"sql(INSERT INTO tool_executions (id, run_id, session_id, tool_call_id, tool_name,
      action_sha256, payload_json, effect_class, retry_class, idempotency_scope, idempotency_key, initial_status,
      status, created_at, updated_at) VALUES ('{}', 'r1', 's1', '{}', 'tool', 'h', '{{}}', '{}', '{}', 'scope', '{}',
      '{}', '{}', 1, 1))sql";
  const std::string wait = R"sql(INSERT INTO run_waits (wait_id, run_id, session_id, kind, tool_call_id,
      action_sha256, request_json, continuation_json, resume_key, status, created_at, updated_at)
      VALUES ('{}', 'r1', 's1', 'question', '{}', 'h', '{{}}', '{{}}', '{}', '{}', 1, 1))sql";
  struct Case {
    const char* what;
    std::string sql;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"same run and tool call", fmt::format(fmt::runtime(tool), "t2", "c1", "pure_read", "safe", "k2", "ready", "ready"), true},
      {"same idempotency key", fmt::format(fmt::runtime(tool), "t3", "c3", "pure_read", "safe", "k1", "ready", "ready"), true},
      {"unknown execution status", fmt::format(fmt::runtime(tool), "t4", "c4", "pure_read", "safe", "k4", "ready", "done"), true},
      {"unknown effect class", fmt::format(fmt::runtime(tool), "t5", "c5", "bogus", "safe", "k5", "ready", "ready"), true},
      {"unknown retry class", fmt::format(fmt::runtime(tool), "t6", "c6", "pure_read", "bogus", "k6", "ready", "ready"), true},
      {"initial status beyond ready", fmt::format(fmt::runtime(tool), "t7", "c7", "pure_read", "safe", "k7", "failed", "failed"), true},
      {"fresh execution", fmt::format(fmt::runtime(tool), "t8", "c8", "irreversible", "never", "k8", "waiting_approval", "cancelled"), false},
      {"wait on same run and call", fmt::format(fmt::runtime(wait), "w2", "c1", "rk2", "pending"), true},
      {"wait with same resume key", fmt::format(fmt::runtime(wait), "w3", "c3", "rk1", "pending"), true},
      {"unknown wait status", fmt::format(fmt::runtime(wait), "w4", "c4", "rk4", "done"), true},
      {"completed wait", fmt::format(fmt::runtime(wait), "w5", "c5", "rk5", "completed"), false},
      {"plan version 0",
       "INSERT INTO run_plans (plan_id, run_id, session_id, version, policy, depth, state, spec_json, created_at,"
       " updated_at) VALUES ('p0', 'r1', 's1', 0, 'auto', 'brief', 'ready', '{}', 1, 1)",
       true},
      {"plan with negative generation",
       "INSERT INTO run_plans (plan_id, run_id, session_id, generation, version, policy, depth, state, spec_json,"
       " created_at, updated_at) VALUES ('p1', 'r1', 's1', -1, 1, 'auto', 'brief', 'ready', '{}', 1, 1)",
       true},
      {"valid plan",
       "INSERT INTO run_plans (plan_id, run_id, session_id, version, policy, depth, state, spec_json, created_at,"
       " updated_at) VALUES ('p2', 'r1', 's1', 1, 'auto', 'brief', 'ready', '{}', 1, 1)",
       false},
      {"second plan of a run",
       "INSERT INTO run_plans (plan_id, run_id, session_id, version, policy, depth, state, spec_json, created_at,"
       " updated_at) VALUES ('p3', 'r1', 's1', 1, 'auto', 'brief', 'ready', '{}', 1, 1)",
       true},
      {"artifact path taken in session",
       "INSERT INTO artifacts (id, session_id, kind, title, path, created_at) VALUES ('a2', 's1', 'file', 'B', '/p', 1)",
       true},
      {"artifact revision taken",
       "INSERT INTO artifact_versions (id, artifact_id, session_id, revision, logical_path, snapshot_path,"
       " content_sha256, size_bytes, kind, title, created_at) VALUES ('v2', 'a1', 's1', 1, 'p', '/s2', 'h', 1, 'f', 'A', 1)",
       true},
      {"first queued message", "UPDATE messages SET source_queue_id = 'q1' WHERE id = 'm1'", false},
      {"two messages without queue id",
       "INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('m2', 's1', 'user', 'a', 2);"
       "INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('m3', 's1', 'user', 'b', 3)",
       false},
      {"queue id taken", "UPDATE messages SET source_queue_id = 'q1' WHERE id = 'm2'", true},
      {"run of unknown session",
       "INSERT INTO agent_runs (run_id, session_id, source, status, mode, created_at, updated_at)"
       " VALUES ('r9', 'nope', 'local', 'queued', 'work', 1, 1)",
       true},
  };
  for (const Case& c : cases) {
    auto failure = failure_of(c.sql);
    EXPECT_EQ(failure.has_value(), c.refused) << c.what << ": " << failure.value_or("accepted");
  }
}

TEST_F(SchemaSessionsRunsTest, DeletesCascadeOrClearAsReferenced) {
  create_all();
  exec(R"sql(
    INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 1, 1);
    INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('m1', 's1', 'user', 'hi', 1);
    INSERT INTO agent_runs (run_id, session_id, source, status, mode, input_message_id, created_at, updated_at)
      VALUES ('r1', 's1', 'local', 'running', 'work', 'm1', 1, 1);
    INSERT INTO run_events (run_id, session_id, event_type, state_version, schema_version, payload_json, created_at)
      VALUES ('r1', 's1', 'run.running', 1, 1, '{}', 1);
    INSERT INTO run_events (run_id, session_id, event_type, state_version, schema_version, payload_json, created_at)
      VALUES ('r1', 's1', 'run.succeeded', 2, 1, '{}', 2);
    INSERT INTO tool_executions (id, run_id, session_id, tool_call_id, tool_name, action_sha256, payload_json,
        effect_class, retry_class, idempotency_scope, idempotency_key, initial_status, status, created_at, updated_at)
      VALUES ('t1', 'r1', 's1', 'c1', 'tool', 'h', '{}', 'pure_read', 'safe', 'scope', 'k1', 'planned', 'planned', 1, 1);
    INSERT INTO run_waits (wait_id, run_id, session_id, kind, tool_execution_id, tool_call_id, action_sha256,
        request_json, continuation_json, resume_key, created_at, updated_at)
      VALUES ('w1', 'r1', 's1', 'question', 't1', 'c1', 'h', '{}', '{}', 'rk1', 1, 1);
    INSERT INTO run_plans (plan_id, run_id, session_id, version, policy, depth, state, spec_json, created_at, updated_at)
      VALUES ('p1', 'r1', 's1', 1, 'auto', 'brief', 'ready', '{}', 1, 1);
    INSERT INTO subagent_runs (id, parent_run_id, session_id, agent_type, status, task, created_at, updated_at)
      VALUES ('sub1', 'r1', 's1', 'general', 'running', 'task', 1, 1);
    INSERT INTO subagent_events (sub_run_id, session_id, kind, summary, created_at)
      VALUES ('sub1', 's1', 'status', 'started', 1);
    INSERT INTO browser_bridge_events (id, target_session_id, kind, payload_json, created_at)
      VALUES ('b1', 's1', 'open', '{}', 1);
  )sql");

  // Journal positions are never handed out again, even after the newest row goes.
  exec("DELETE FROM run_events WHERE journal_id = 2");
  exec(R"sql(INSERT INTO run_events (run_id, session_id, event_type, state_version, schema_version, payload_json,
      created_at) VALUES ('r1', 's1', 'run.succeeded', 2, 1, '{}', 3))sql");
  EXPECT_EQ(scalar("SELECT max(journal_id) FROM run_events"), "3");

  exec("DELETE FROM tool_executions WHERE id = 't1'");
  EXPECT_EQ(scalar("SELECT tool_execution_id FROM run_waits"), "NULL");
  exec("DELETE FROM messages WHERE id = 'm1'");
  EXPECT_EQ(scalar("SELECT input_message_id FROM agent_runs"), "NULL");

  exec("DELETE FROM sessions WHERE id = 's1'");
  for (std::string_view table :
       {"agent_runs", "run_events", "run_waits", "run_plans", "subagent_runs", "subagent_events"}) {
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM {}", table)), "0") << table;
  }
  EXPECT_EQ(scalar("SELECT target_session_id FROM browser_bridge_events"), "NULL");
}

TEST_F(SchemaSessionsRunsTest, RunWaitsRebuildPiecesMatchTheTable) {
  EXPECT_TRUE(kRunWaitsDdl.starts_with(kRunWaitsTableSql));
  EXPECT_NE(kRunWaitsTableSql.find("'completed'"), std::string_view::npos);

  exec(kRunWaitsTableSql);
  for (std::string_view statement : kRunWaitsIndexStatements) exec(statement);
  auto pieces = index_lines("run_waits");
  auto columns = column_lines("run_waits");
  exec("DROP TABLE run_waits");
  exec(kRunWaitsDdl);
  EXPECT_EQ(index_lines("run_waits"), pieces);
  EXPECT_EQ(column_lines("run_waits"), columns);
}

}  // namespace schema_sessions_runs_test_detail
}  // namespace hadrel::db
