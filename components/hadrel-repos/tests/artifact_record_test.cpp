#include <hadrel_repos/artifact_record.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <hadrel_db/connection.hpp>

namespace hadrel::repos {
namespace artifact_record_test {

// One artifacts-shaped row built by a SELECT, so each case states its columns.
db::DbRow artifact_row(db::DbConnection& conn, const std::string& columns) {
  auto row = conn.query_row("SELECT " + columns);
  EXPECT_TRUE(row.has_value()) << row.error().text();
  return std::move(row->value());
}

std::string columns(std::string_view title, std::string_view path, std::string_view logical_path,
                    std::string_view purpose, std::string_view kind = "'document'") {
  return fmt::format(
      "'a1' AS id, 's1' AS session_id, NULL AS run_id, {} AS kind, {} AS title, {} AS path, {} AS logical_path, "
      "NULL AS revision, 'ab' AS content_sha256, {} AS artifact_purpose, 5 AS created_at",
      kind, title, path, logical_path, purpose);
}

TEST(ArtifactRecord, DecodesColumnsAndDerivesNameClassAndVisibility) {
  auto conn = db::open_memory_connection();
  ASSERT_TRUE(conn.has_value());
  auto rec = decode_artifact_row(artifact_row(*conn, columns("'Report'", "'outputs/report.md'", "NULL", "'deliverable'")));
  ASSERT_TRUE(rec.has_value()) << rec.error().text();
  EXPECT_EQ(rec->id, "a1");
  EXPECT_EQ(rec->logical_path, "");
  EXPECT_EQ(rec->revision, 0);
  EXPECT_EQ(rec->content_sha256, "ab");
  EXPECT_FALSE(rec->run_id.has_value());
  EXPECT_EQ(rec->display_name, "Report");
  EXPECT_EQ(rec->artifact_purpose, types::ArtifactPurpose::deliverable);
  EXPECT_EQ(rec->created_at, 5);
  EXPECT_EQ(rec->visible, rec->artifact_class.role != types::ArtifactRole::hidden);
  EXPECT_EQ(rec->artifact_class,
            types::classify_artifact_with_purpose("outputs/report.md", "document", types::ArtifactPurpose::deliverable));
}

TEST(ArtifactRecord, DisplayNameFallsBackFromBlankTitleToLogicalPathThenPath) {
  auto conn = db::open_memory_connection();
  ASSERT_TRUE(conn.has_value());
  struct Case {
    std::string title, path, logical_path, name;
  };
  const Case cases[] = {
      {"'  '", "'a/b/c.txt'", "'x\\\\y\\\\z.md/'", "z.md"},
      {"'  '", "'a/b/c.txt/'", "''", "c.txt"},
      {"''", "''", "NULL", ""},
  };
  for (const auto& c : cases) {
    auto rec = decode_artifact_row(artifact_row(*conn, columns(c.title, c.path, c.logical_path, "NULL")));
    ASSERT_TRUE(rec.has_value()) << rec.error().text();
    EXPECT_EQ(rec->display_name, c.name) << c.path;
  }
}

TEST(ArtifactRecord, PurposeIsReadExactlyAndStrictColumnsRefuseNull) {
  auto conn = db::open_memory_connection();
  ASSERT_TRUE(conn.has_value());
  for (const char* purpose : {"'Deliverable'", "' intermediate'", "'other'"}) {
    auto rec = decode_artifact_row(artifact_row(*conn, columns("'t'", "'p'", "NULL", purpose)));
    ASSERT_TRUE(rec.has_value());
    EXPECT_FALSE(rec->artifact_purpose.has_value()) << purpose;
  }
  auto missing_kind = decode_artifact_row(artifact_row(*conn, columns("'t'", "'p'", "NULL", "NULL", "NULL")));
  ASSERT_FALSE(missing_kind.has_value());
  EXPECT_EQ(missing_kind.error().text(), "unexpected NULL for String");
}

}  // namespace artifact_record_test
}  // namespace hadrel::repos
