// Each engine-side DbError variant provoked by a real failure.
#include <hadrel_db/connection.hpp>
#include <hadrel_db/transaction.hpp>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "db_scratch_dir.hpp"

namespace hadrel::db {
namespace db_failures_test {

using hadrel::db::testing::DbScratchDir;

TEST(DbFailures, SecondWriterSeesBusy) {
  DbScratchDir dir;
  auto a = open_db_connection(dir.file("busy.sqlite"));
  auto b = open_db_connection(dir.file("busy.sqlite"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->execute("CREATE TABLE t (x)"));
  ASSERT_TRUE(set_connection_pragma_int(*b, "busy_timeout", 20));  // keep the test short
  ASSERT_TRUE(a->execute("BEGIN IMMEDIATE"));
  ASSERT_TRUE(a->execute("INSERT INTO t VALUES (1)"));
  auto blocked = b->execute("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), DbErrorKind::Sql);
  EXPECT_EQ(blocked.error().text(), "database is locked");
  EXPECT_TRUE(db_error_is_busy(blocked.error()));
  ASSERT_TRUE(db_commit(*a));
  EXPECT_TRUE(b->execute("INSERT INTO t VALUES (2)"));
}

TEST(DbFailures, DuplicateKeyIsAUniqueViolation) {
  auto conn = open_memory_connection();
  ASSERT_TRUE(conn && conn->execute_batch("CREATE TABLE u (k TEXT UNIQUE NOT NULL);"));
  ASSERT_TRUE(conn->execute_with("INSERT INTO u VALUES (?)", "a"));
  auto dup = conn->execute_with("INSERT INTO u VALUES (?)", "a");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), DbErrorKind::Sql);
  EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: u.k");
  EXPECT_TRUE(db_error_is_unique_violation(dup.error()));
  auto null = conn->execute_with("INSERT INTO u VALUES (?)", std::nullopt);
  ASSERT_FALSE(null);
  EXPECT_FALSE(db_error_is_unique_violation(null.error()));
}

TEST(DbFailures, DamagedFileIsDatabaseCorrupt) {
  DbScratchDir dir;
  const std::string path = dir.file("corrupt.sqlite");
  {
    auto conn = connect_shared_database(path);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch(
        "PRAGMA page_size=1024; CREATE TABLE big (v TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
        " INSERT INTO big SELECT printf('%0500d', i) FROM n;"));
  }
  {
    // Overwrite the b-tree pages after the schema page with noise.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1024);
    const std::string noise(4096, '\x5a');
    f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }
  auto conn = connect_shared_database(path);
  ASSERT_TRUE(conn) << conn.error().text();
  auto read = conn->query_rows("SELECT COUNT(*), MAX(v) FROM big");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), DbErrorKind::DatabaseCorrupt);
  EXPECT_EQ(read.error().text(), "database disk image is malformed");
}

TEST(DbFailures, FullDatabaseIsStorageFull) {
  DbScratchDir dir;
  auto conn = open_db_connection(dir.file("full.sqlite"));
  ASSERT_TRUE(conn && conn->execute("CREATE TABLE f (v BLOB)"));
  ASSERT_TRUE(set_connection_pragma_int(*conn, "max_page_count", 8));
  DbResult<std::uint64_t> last = std::uint64_t{0};
  for (int i = 0; i < 64 && last; ++i) last = conn->execute_with("INSERT INTO f VALUES (?)", DbBlob(4096, 1));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().kind(), DbErrorKind::StorageFull);
  EXPECT_EQ(last.error().text(), "database or disk is full");
  EXPECT_TRUE(db_error_is_storage_full(last.error()));
}

TEST(DbFailures, NotADatabaseIsAnSqlError) {
  DbScratchDir dir;
  const std::string path = dir.file("text.sqlite");
  std::ofstream(path) << std::string(2048, 'x');
  auto conn = open_db_connection(path);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), DbErrorKind::Sql);
  EXPECT_EQ(conn.error().text(), "file is not a database");
}

}  // namespace db_failures_test
}  // namespace hadrel::db
