#include <hadrel_repos/plugin_records.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace plugin_records_test {

constexpr std::string_view kRevisionColumns =
    "SELECT revision_id, installation_id, digest, display_version, source_commit, package_root, descriptor_json, "
    "capability_profile, created_at FROM plugin_revisions";
constexpr std::string_view kOperationColumns =
    "SELECT operation_id, idempotency_key, installation_id, kind, target_revision_id, state, payload_json, "
    "error_code, error_message_redacted, created_at, updated_at, finished_at FROM plugin_operations";

class PluginRecords : public repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    run("INSERT INTO plugin_sources (source_id, scope, source_kind, locator, marketplace_name, trust_class, "
        "refresh_summary_json, state, created_at, updated_at, removed_at) VALUES "
        "('src1', 'user', 'git', 'https://example.invalid/p.git', 'market', 'community', NULL, 'active', 10, 20, NULL)");
    run("INSERT INTO plugin_installations (installation_id, source_id, name, scope, active_revision_id, desired_state, "
        "config_json, generation, created_at, updated_at) VALUES "
        "('inst1', 'src1', 'notes', 'user', 'rev1', 'enabled', '{\"a\":1}', 3, 30, 40)");
    run("INSERT INTO plugin_revisions (revision_id, installation_id, digest, display_version, source_commit, "
        "package_root, descriptor_json, capability_profile, created_at) VALUES "
        "('rev1', 'inst1', 'sha256:ab', '1.2.0', NULL, '/pkg', '{}', 'standard', 50)");
    run("INSERT INTO plugin_operations (operation_id, idempotency_key, installation_id, kind, target_revision_id, "
        "state, payload_json, error_code, error_message_redacted, created_at, updated_at, finished_at) VALUES "
        "('op1', 'idem-1', 'inst1', 'install', 'rev1', 'failed', '{}', 'E_FETCH', 'fetch failed', 60, 70, 80)");
  }
  void run(std::string_view sql) {
    auto done = conn().execute(sql);
    ASSERT_TRUE(done) << done.error().text();
  }
};

TEST_F(PluginRecords, GetSourceReadsElevenColumns) {
  auto found = get_plugin_source(conn(), "src1");
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(*found);
  const PluginSourceRecord expected{"src1", "user", "git", "https://example.invalid/p.git", std::string("market"),
                                    "community", std::nullopt, "active", 10, 20, std::nullopt};
  EXPECT_EQ(**found, expected);
}

TEST_F(PluginRecords, UnknownSourceIsAbsent) {
  auto found = get_plugin_source(conn(), "nope");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_FALSE(*found);
}

TEST_F(PluginRecords, QueryRevisionByEitherCondition) {
  const PluginRevisionRecord expected{"rev1", "inst1", "sha256:ab", std::string("1.2.0"), std::nullopt, "/pkg", "{}",
                                      "standard", 50};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {fmt::format("{} WHERE installation_id = ? AND revision_id = ?", kRevisionColumns), "rev1"},
      {fmt::format("{} WHERE installation_id = ? AND digest = ?", kRevisionColumns), "sha256:ab"},
  };
  for (const auto& [sql, key] : cases) {
    auto found = query_plugin_revision(conn(), sql, "inst1", key);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, expected);
    auto missing = query_plugin_revision(conn(), sql, "inst1", "other");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), db::DbErrorKind::NotFound);
  }
}

TEST_F(PluginRecords, QueryOperationByEitherKey) {
  const PluginOperationRecord expected{"op1",     "idem-1", std::string("inst1"), "install",
                                       std::string("rev1"), "failed", "{}",     std::string("E_FETCH"),
                                       std::string("fetch failed"), 60, 70, std::int64_t{80}};
  for (const auto& [column, key] : std::vector<std::pair<std::string, std::string>>{{"operation_id", "op1"},
                                                                                     {"idempotency_key", "idem-1"}}) {
    const std::string sql = fmt::format("{} WHERE {} = ?", kOperationColumns, column);
    auto found = query_plugin_operation(conn(), sql, key);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, expected);
  }
  auto missing =
      query_plugin_operation(conn(), fmt::format("{} WHERE idempotency_key = ?", kOperationColumns), "unknown");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), db::DbErrorKind::NotFound);
}

TEST_F(PluginRecords, InstallationRowDecodesByIndex) {
  auto row = conn().query_row(
      "SELECT installation_id, source_id, name, scope, active_revision_id, desired_state, config_json, generation, "
      "created_at, updated_at FROM plugin_installations WHERE installation_id = 'inst1'");
  ASSERT_TRUE(row && *row);
  auto decoded = decode_plugin_installation_row(**row);
  ASSERT_TRUE(decoded) << decoded.error().text();
  const PluginInstallationRecord expected{"inst1", "src1", "notes", "user", std::string("rev1"),
                                          "enabled", "{\"a\":1}", 3, 30, 40};
  EXPECT_EQ(*decoded, expected);
}

TEST(PluginRowDecoding, ShortOrNullRowsFail) {
  const db::DbRow short_row({db::DbValue::text("r"), db::DbValue::text("i")}, db::DbColumnNames::make({"a", "b"}));
  auto too_short = decode_plugin_revision_row(short_row);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().text(), "column index 2 out of bounds (len=2)");

  std::vector<db::DbValue> values = {db::DbValue::text("i"), db::DbValue::text("s"), db::DbValue::text("n"),
                                     db::DbValue::text("u"), db::DbValue::null(),    db::DbValue::text("enabled"),
                                     db::DbValue::text("{}"), db::DbValue::null(),   db::DbValue::integer(1),
                                     db::DbValue::integer(2)};
  auto null_generation = decode_plugin_installation_row(db::DbRow(values, nullptr));
  ASSERT_FALSE(null_generation);
  EXPECT_EQ(null_generation.error().text(), "unexpected NULL for i64");

  values[2] = db::DbValue::null();
  values[7] = db::DbValue::integer(0);
  auto null_name = decode_plugin_installation_row(db::DbRow(values, nullptr));
  ASSERT_FALSE(null_name);
  EXPECT_EQ(null_name.error().text(), "unexpected NULL for String");
}

}  // namespace plugin_records_test
}  // namespace hadrel::repos
