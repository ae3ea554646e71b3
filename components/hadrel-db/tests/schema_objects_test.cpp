#include <hadrel_db/schema_objects.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace hadrel::db {
namespace {

using Names = std::optional<std::vector<std::string>>;

TEST(SchemaObjects, NamesOnlyScriptsThatCreateMissingTablesAndIndexes) {
  const struct {
    const char* script;
    Names names;
  } cases[] = {
      {"CREATE TABLE IF NOT EXISTS a (id TEXT);\n"
       "create unique index if not exists a_id ON a(id);\n"
       "CREATE INDEX IF NOT EXISTS idx_b\n  ON a(id);",
       std::vector<std::string>{"a", "a_id", "idx_b"}},
      {"CREATE TABLE IF NOT EXISTS t(x); -- a column named created_at is no statement", std::vector<std::string>{"t"}},
      {"", std::vector<std::string>{}},
      // Anything else is run as it is: it may change an existing file.
      {"CREATE TABLE t (x)", std::nullopt},
      {"CREATE TABLE IF NOT EXISTS t (x); CREATE TRIGGER g AFTER INSERT ON t BEGIN SELECT 1; END", std::nullopt},
      {"CREATE VIEW IF NOT EXISTS v AS SELECT 1", std::nullopt},
      {"CREATE TABLE IF NOT EXISTS \"quoted name\" (x)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(names_created_if_missing(c.script), c.names) << c.script;
}

TEST(SchemaObjects, RecognisesAScriptWithNothingLeftToCreate) {
  auto conn = open_memory_connection();
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE Items (id TEXT, Name TEXT); CREATE INDEX idx_items ON Items(id)"));
  auto present = SchemaObjects::read(*conn);
  ASSERT_TRUE(present) << present.error().text();

  EXPECT_TRUE(creates_nothing_new(*present, "CREATE TABLE IF NOT EXISTS items (id TEXT);"
                                            "CREATE INDEX IF NOT EXISTS IDX_ITEMS ON items(id)"));
  EXPECT_FALSE(creates_nothing_new(*present, "CREATE TABLE IF NOT EXISTS items (id TEXT);"
                                             "CREATE INDEX IF NOT EXISTS idx_other ON items(id)"));
  EXPECT_FALSE(creates_nothing_new(*present, "CREATE TABLE items (id TEXT)"));

  EXPECT_TRUE(table_has_column(*conn, "items", "name"));
  EXPECT_TRUE(table_has_column(*conn, "ITEMS", "ID"));
  EXPECT_FALSE(table_has_column(*conn, "items", "missing"));
  EXPECT_FALSE(table_has_column(*conn, "no_such_table", "id"));
}

}  // namespace
}  // namespace hadrel::db
