#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_cache.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db_scratch_dir.hpp"

namespace hadrel::db {
namespace db_cache_test {

using hadrel::db::testing::DbScratchDir;

std::int64_t pragma_value(DbConnection& conn, const char* sql) {
  auto row = conn.query_row(sql);
  EXPECT_TRUE(row && *row);
  return (*row)->get_i64(0).value();
}

TEST(DbCache, SymlinkAndRealPathShareOneDatabase) {
  DbScratchDir dir;
  std::filesystem::create_directory(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  auto via_link = open_db_connection(dir.file("link/a.sqlite"));  // does not exist yet: created
  ASSERT_TRUE(via_link) << via_link.error().text();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "real" / "a.sqlite"));
  auto via_real = open_db_connection(dir.file("real/a.sqlite"));
  ASSERT_TRUE(via_real) << via_real.error().text();
  EXPECT_EQ(via_link->shared_database(), via_real->shared_database());
  auto via_canonical = open_db_connection(std::filesystem::canonical(dir.path() / "real/a.sqlite").string());
  ASSERT_TRUE(via_canonical);
  EXPECT_EQ(via_canonical->shared_database(), via_real->shared_database());
}

TEST(DbCache, ReopensAfterTheLastConnectionIsDropped) {
  DbScratchDir dir;
  std::weak_ptr<SharedDatabase> first;
  {
    auto conn = open_db_connection(dir.file("b.sqlite"));
    ASSERT_TRUE(conn);
    first = conn->shared_database();
    ASSERT_TRUE(conn->execute("CREATE TABLE kept (x)"));
  }
  EXPECT_TRUE(first.expired());
  auto again = open_db_connection(dir.file("b.sqlite"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(pragma_value(*again, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'kept'"), 1);
}

TEST(DbCache, MemoryDatabasesAreSeparateButSiblingsShareThem) {
  for (const char* path : {"", ":memory:"}) {
    auto a = connect_shared_database(path);
    auto b = connect_shared_database(path);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->shared_database(), b->shared_database());
    ASSERT_TRUE(a->execute_batch("CREATE TABLE m (x); INSERT INTO m VALUES (7);"));
    EXPECT_FALSE(b->execute("SELECT x FROM m"));
    auto sibling = open_sibling_connection(a->shared_database());
    ASSERT_TRUE(sibling) << sibling.error().text();
    EXPECT_EQ(pragma_value(*sibling, "SELECT x FROM m"), 7);
  }
}

TEST(DbCache, OpenAppliesTheConnectionSettings) {
  DbScratchDir dir;
  auto conn = open_db_connection(dir.file("c.sqlite"));
  ASSERT_TRUE(conn) << conn.error().text();
  auto mode = conn->query_row("PRAGMA journal_mode");
  EXPECT_EQ((*mode)->get_string(0).value(), "wal");
  EXPECT_EQ(pragma_value(*conn, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(pragma_value(*conn, "PRAGMA synchronous"), 1);
  EXPECT_EQ(pragma_value(*conn, "PRAGMA cache_size"), -8000);
  EXPECT_EQ(pragma_value(*conn, "PRAGMA temp_store"), 2);
  EXPECT_EQ(pragma_value(*conn, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(pragma_value(*conn, "PRAGMA wal_autocheckpoint"), 1000);
  EXPECT_EQ(pragma_value(*conn, "PRAGMA journal_size_limit"), 67108864);

  auto bare = connect_shared_database(dir.file("c.sqlite"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(pragma_value(*bare, "PRAGMA foreign_keys"), 0);
}

TEST(DbCache, PragmaNamesAndValuesMustBePlainTokens) {
  auto conn = open_memory_connection();
  ASSERT_TRUE(conn);
  auto bad = set_connection_pragma(*conn, "user_version", "1; DROP TABLE x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), DbErrorKind::InvalidParameter);
  ASSERT_TRUE(set_connection_pragma_int(*conn, "user_version", -3));
  EXPECT_EQ(pragma_value(*conn, "PRAGMA user_version"), -3);
}

TEST(DbCache, WaitsForAnotherHoldersExclusiveLock) {
  DbScratchDir dir;
  const std::string path = dir.file("locked.sqlite");
  // A handle outside the cache stands in for another process.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; CREATE TABLE x (a); BEGIN EXCLUSIVE;", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  std::thread releaser([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  });
  auto conn = open_db_connection(path);
  releaser.join();
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(pragma_value(*conn, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'x'"), 1);
}

TEST(DbCache, DirectConnectionReadsWithoutCreatingOrCaching) {
  DbScratchDir dir;
  auto missing = open_direct_db_connection(dir.file("none.sqlite"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none.sqlite"));

  auto cached = open_db_connection(dir.file("d.sqlite"));
  ASSERT_TRUE(cached && cached->execute_batch("CREATE TABLE s (v); INSERT INTO s VALUES ('x');"));
  auto direct = open_direct_db_connection(dir.file("d.sqlite"));
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_NE(direct->shared_database(), cached->shared_database());
  EXPECT_EQ((*direct->query_row("SELECT v FROM s").value()).get_string(0).value(), "x");
  EXPECT_FALSE(direct->execute("INSERT INTO s VALUES ('y')"));
}

}  // namespace db_cache_test
}  // namespace hadrel::db
