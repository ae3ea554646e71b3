#include <hadrel_db/schema_plugins_sync.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <hadrel_db/connection.hpp>

#include "db_scratch_dir.hpp"
#include "schema_catalogue.hpp"

namespace hadrel::db {
namespace schema_plugins_sync_test_detail {

using schema_catalogue::ExpectedTable;

const std::vector<ExpectedTable>& expected_plugin_sync_tables() {
  static const std::vector<ExpectedTable> tables = {
      {"plugin_sources",
       {"source_id TEXT PK1", "scope TEXT NN", "source_kind TEXT NN", "locator TEXT NN", "marketplace_name TEXT",
        "trust_class TEXT NN", "refresh_summary_json TEXT", "state TEXT NN ='active'", "created_at INTEGER NN",
        "updated_at INTEGER NN", "removed_at INTEGER"},
       {{"idx_plugin_sources_scope", "scope, state, updated_at DESC"}},
       {"scope, source_kind, locator"},
       {}},
      {"plugin_installations",
       {"installation_id TEXT PK1", "source_id TEXT NN", "name TEXT NN", "scope TEXT NN", "active_revision_id TEXT",
        "desired_state TEXT NN", "config_json TEXT NN ='{}'", "generation INTEGER NN =0", "created_at INTEGER NN",
        "updated_at INTEGER NN"},
       {{"idx_plugin_installations_scope", "scope, updated_at DESC"}},
       {"source_id, name"},
       {"source_id -> plugin_sources(source_id) RESTRICT"}},
      {"plugin_revisions",
       {"revision_id TEXT NN PK2", "installation_id TEXT NN PK1", "digest TEXT NN", "display_version TEXT",
        "source_commit TEXT", "package_root TEXT NN", "descriptor_json TEXT NN", "capability_profile TEXT NN",
        "created_at INTEGER NN"},
       {{"idx_plugin_revisions_installation", "installation_id, created_at DESC"}},
       {"installation_id, digest"},
       {"installation_id -> plugin_installations(installation_id) CASCADE"}},
      {"plugin_activations",
       {"installation_id TEXT NN PK1", "workspace_id TEXT NN PK2", "revision_id TEXT NN",
        "enabled INTEGER NN =1", "selected_components_json TEXT NN ='[]'", "grant_summary_json TEXT NN ='{}'",
        "config_json TEXT NN ='{}'", "generation INTEGER NN =0", "created_at INTEGER NN", "updated_at INTEGER NN"},
       {{"idx_plugin_activations_workspace", "workspace_id, updated_at DESC"}},
       {},
       {"installation_id -> plugin_installations(installation_id) CASCADE",
        "installation_id, revision_id -> plugin_revisions(installation_id, revision_id) RESTRICT"}},
      {"plugin_operations",
       {"operation_id TEXT PK1", "idempotency_key TEXT NN", "installation_id TEXT", "kind TEXT NN",
        "target_revision_id TEXT", "state TEXT NN", "payload_json TEXT NN ='{}'", "error_code TEXT",
        "error_message_redacted TEXT", "created_at INTEGER NN", "updated_at INTEGER NN", "finished_at INTEGER"},
       {{"idx_plugin_operations_installation", "installation_id, updated_at DESC"},
        {"idx_plugin_operations_state", "state, updated_at"}},
       {"idempotency_key"},
       {"installation_id -> plugin_installations(installation_id) SET NULL"}},
      {"sync_outbox",
       {"seq INTEGER PK1", "entity_type TEXT NN", "entity_id TEXT NN", "op TEXT NN", "dirty INTEGER NN =1",
        "created_at INTEGER NN", "synced_at INTEGER"},
       {{"idx_outbox_pending_entity", "UNIQUE entity_type, entity_id WHERE"},
        {"idx_sync_outbox_pending", "dirty, seq"}},
       {},
       {}},
      {"kb_store_blobs",
       {"content_path TEXT PK1", "store_root TEXT NN", "hash TEXT NN", "pending_delete INTEGER NN =0"},
       {},
       {},
       {}},
      {"sync_blobs",
       {"hash TEXT PK1", "size INTEGER NN", "local_path TEXT NN", "uploaded_at INTEGER"},
       {},
       {},
       {}},
      {"sync_blob_parts",
       {"hash TEXT NN PK1", "part_number INTEGER NN PK2", "etag TEXT NN"},
       {},
       {},
       {}},
      {"cloud_uploads",
       {"id TEXT PK1", "name TEXT NN", "local_path TEXT NN", "hash TEXT", "size INTEGER NN =0",
        "workbench_mode TEXT", "created_at INTEGER NN"},
       {{"idx_cloud_uploads_created", "created_at DESC"}},
       {},
       {}},
      {"kb_nodes",
       {"id TEXT PK1", "parent_id TEXT", "kind TEXT NN", "name TEXT NN", "rel_path TEXT NN", "mode TEXT",
        "source_path TEXT", "content_path TEXT", "hash TEXT", "size INTEGER", "mtime INTEGER",
        "status TEXT NN ='pending'", "present INTEGER NN =1", "workbench_mode TEXT", "created_at INTEGER NN",
        "updated_at INTEGER NN"},
       {{"idx_kb_nodes_parent", "parent_id"}, {"idx_kb_nodes_relpath", "UNIQUE rel_path"}},
       {},
       {}},
  };
  return tables;
}

class PluginsSyncSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_db_connection(dir_.file("hadrel.sqlite"));
    ASSERT_TRUE(opened) << opened.error().text();
    conn_.emplace(std::move(*opened));
    auto created = create_plugins_sync_tables(conn());
    ASSERT_TRUE(created) << created.error().text();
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

  // A source, an installation and one revision of it, as the plugin records hold them.
  void insert_plugin() {
    exec("INSERT INTO plugin_sources (source_id, scope, source_kind, locator, trust_class, created_at, updated_at)"
         " VALUES ('src', 'user', 'git', 'https://example.invalid/p.git', 'community', 1, 1)");
    exec("INSERT INTO plugin_installations (installation_id, source_id, name, scope, desired_state, created_at,"
         " updated_at) VALUES ('inst', 'src', 'p', 'user', 'enabled', 1, 1)");
    exec("INSERT INTO plugin_revisions (revision_id, installation_id, digest, package_root, descriptor_json,"
         " capability_profile, created_at) VALUES ('rev', 'inst', 'sha256:a', '/p', '{}', 'standard', 1)");
  }

  DbConnection& conn() { return *conn_; }

  testing::DbScratchDir dir_;
  std::optional<DbConnection> conn_;
};

TEST_F(PluginsSyncSchemaTest, CreatesEveryTableColumnKeyReferenceAndIndex) {
  for (const ExpectedTable& table : expected_plugin_sync_tables()) {
    schema_catalogue::expect_table(conn(), table);
  }
  // The outbox key column counts up for good instead of reusing freed numbers.
  auto sql = conn().query_row("SELECT sql FROM sqlite_master WHERE name = 'sync_outbox'");
  ASSERT_TRUE(sql && *sql);
  EXPECT_NE((*sql)->values()[0].as_text().find("AUTOINCREMENT"), std::string::npos);
  auto partial = conn().query_row("SELECT sql FROM sqlite_master WHERE name = 'idx_outbox_pending_entity'");
  ASSERT_TRUE(partial && *partial);
  EXPECT_NE((*partial)->values()[0].as_text().find("WHERE dirty = 1"), std::string::npos);
}

TEST_F(PluginsSyncSchemaTest, SecondRunChangesNothing) {
  insert_plugin();
  const auto before = schema_catalogue::catalogue_snapshot(conn());
  ASSERT_TRUE(create_plugins_sync_tables(conn()));
  EXPECT_EQ(schema_catalogue::catalogue_snapshot(conn()), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM plugin_revisions"), 1);
}

TEST_F(PluginsSyncSchemaTest, ChecksRefuseOutOfRangeValues) {
  insert_plugin();
  exec("INSERT INTO plugin_activations (installation_id, workspace_id, revision_id, created_at, updated_at)"
       " VALUES ('inst', 'ws', 'rev', 1, 1)");
  const std::vector<std::string> refused = {
      "INSERT INTO plugin_activations (installation_id, workspace_id, revision_id, created_at, updated_at)"
      " VALUES ('inst', '', 'rev', 1, 1)",
      "INSERT INTO plugin_activations (installation_id, workspace_id, revision_id, enabled, created_at, updated_at)"
      " VALUES ('inst', 'ws2', 'rev', 2, 1, 1)",
      "INSERT INTO plugin_activations (installation_id, workspace_id, revision_id, generation, created_at,"
      " updated_at) VALUES ('inst', 'ws3', 'rev', -1, 1, 1)",
      "INSERT INTO plugin_activations (installation_id, workspace_id, revision_id, created_at, updated_at)"
      " VALUES ('inst', 'ws4', 'no-such-revision', 1, 1)",
      "INSERT INTO plugin_installations (installation_id, source_id, name, scope, desired_state, created_at,"
      " updated_at) VALUES ('i2', 'src', 'q', 'user', 'paused', 1, 1)",
      "INSERT INTO plugin_installations (installation_id, source_id, name, scope, desired_state, generation,"
      " created_at, updated_at) VALUES ('i3', 'src', 'r', 'user', 'disabled', -1, 1, 1)",
      "INSERT INTO plugin_installations (installation_id, source_id, name, scope, desired_state, created_at,"
      " updated_at) VALUES ('i4', 'no-such-source', 's', 'user', 'enabled', 1, 1)",
      "INSERT INTO plugin_operations (operation_id, idempotency_key, kind, state, created_at, updated_at)"
      " VALUES ('o1', 'k1', 'install', 'queued', 1, 1)",
      "INSERT INTO plugin_revisions (revision_id, installation_id, digest, package_root, descriptor_json,"
      " capability_profile, created_at) VALUES ('rev2', 'inst', 'sha256:a', '/p', '{}', 'standard', 1)",
  };
  for (const std::string& sql : refused) {
    EXPECT_FALSE(conn().execute(sql)) << sql;
  }
  const std::vector<std::string> states = {"resolving", "materializing", "validating", "prepared",
                                           "activating", "succeeded",     "failed",     "cancelled"};
  for (const std::string& state : states) {
    exec(fmt::format("INSERT INTO plugin_operations (operation_id, idempotency_key, installation_id, kind, state,"
                     " created_at, updated_at) VALUES ('op-{0}', 'key-{0}', 'inst', 'install', '{0}', 1, 1)",
                     state));
  }
  EXPECT_FALSE(conn().execute("INSERT INTO plugin_operations (operation_id, idempotency_key, kind, state,"
                              " created_at, updated_at) VALUES ('dup', 'key-failed', 'install', 'failed', 1, 1)"));
}

TEST_F(PluginsSyncSchemaTest, DeletionRulesOfPluginRecords) {
  insert_plugin();
  exec("INSERT INTO plugin_activations (installation_id, workspace_id, revision_id, created_at, updated_at)"
       " VALUES ('inst', 'ws', 'rev', 1, 1)");
  exec("INSERT INTO plugin_operations (operation_id, idempotency_key, installation_id, kind, state, created_at,"
       " updated_at) VALUES ('op', 'key', 'inst', 'install', 'succeeded', 1, 1)");

  EXPECT_FALSE(conn().execute("DELETE FROM plugin_sources WHERE source_id = 'src'"));
  EXPECT_FALSE(conn().execute("DELETE FROM plugin_revisions WHERE revision_id = 'rev'"));

  exec("DELETE FROM plugin_installations WHERE installation_id = 'inst'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM plugin_revisions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM plugin_activations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM plugin_operations WHERE installation_id IS NULL"), 1);
  exec("DELETE FROM plugin_sources WHERE source_id = 'src'");
}

TEST_F(PluginsSyncSchemaTest, OnePendingOutboxRowPerEntityAndUniqueKnowledgePaths) {
  exec("INSERT INTO sync_outbox (entity_type, entity_id, op, created_at) VALUES ('session', 's1', 'upsert', 1)");
  EXPECT_FALSE(conn().execute(
      "INSERT INTO sync_outbox (entity_type, entity_id, op, created_at) VALUES ('session', 's1', 'delete', 2)"));
  exec("INSERT INTO sync_outbox (entity_type, entity_id, op, dirty, created_at) VALUES ('session', 's1', 'upsert',"
       " 0, 3)");
  exec("INSERT INTO sync_outbox (entity_type, entity_id, op, dirty, created_at) VALUES ('session', 's1', 'upsert',"
       " 0, 4)");
  exec("INSERT INTO sync_outbox (entity_type, entity_id, op, created_at) VALUES ('message', 's1', 'upsert', 5)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 4);

  exec("INSERT INTO kb_nodes (id, parent_id, kind, name, rel_path, created_at, updated_at)"
       " VALUES ('n1', 'dir-a', 'file', 'a.md', 'notes/a.md', 1, 1)");
  EXPECT_FALSE(conn().execute("INSERT INTO kb_nodes (id, parent_id, kind, name, rel_path, created_at, updated_at)"
                              " VALUES ('n2', 'dir-b', 'file', 'a.md', 'notes/a.md', 1, 1)"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM kb_nodes WHERE status = 'pending' AND present = 1"), 1);
}

}  // namespace schema_plugins_sync_test_detail
}  // namespace hadrel::db
