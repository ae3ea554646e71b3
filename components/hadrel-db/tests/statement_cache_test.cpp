#include <hadrel_db/connection.hpp>
#include <hadrel_db/statement.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace hadrel::db {
namespace statement_cache_test {

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_memory_connection();
    ASSERT_TRUE(opened) << opened.error().text();
    conn_.emplace(std::move(*opened));
    ASSERT_TRUE(conn_->execute_batch(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);"
        "INSERT INTO t (id, name) VALUES (1, 'a'), (2, 'b'), (3, 'c');"));
  }
  DbConnection& conn() { return *conn_; }
  std::optional<DbConnection> conn_;
};

TEST_F(StatementCacheTest, ReturnedStatementIsResetAndUnbound) {
  constexpr std::string_view kSql = "SELECT ?1 AS v";
  {
    auto st = conn().prepare_cached(kSql);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(st->from_cache());
    ASSERT_TRUE((*st)->bind_arg(1, 42));
    EXPECT_EQ((*st)->next_row().value()->get_i64(0).value(), 42);
  }
  auto again = conn().prepare_cached(kSql);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->from_cache());
  EXPECT_EQ(conn().cached_statement_count(), 1u);
  // The binding of the previous borrower is gone.
  EXPECT_TRUE((*again)->next_row().value()->values()[0].is_null());
}

TEST_F(StatementCacheTest, ReturnedMidIterationStartsAgainFromTheFirstRow) {
  constexpr std::string_view kSql = "SELECT id FROM t ORDER BY id";
  {
    auto st = conn().prepare_cached(kSql);
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)->next_row().value()->get_i64(0).value(), 1);
    EXPECT_EQ((*st)->next_row().value()->get_i64(0).value(), 2);
  }
  // Returned, the statement holds no lock: a write on another connection goes through.
  auto other = open_sibling_connection(conn().shared_database());
  ASSERT_TRUE(other);
  auto written = other->execute("INSERT INTO t (id, name) VALUES (4, 'd')");
  EXPECT_TRUE(written) << written.error().text();
  auto st = conn().prepare_cached(kSql);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->next_row().value()->get_i64(0).value(), 1);
  EXPECT_EQ((*st)->all_rows().value().size(), 3u);
}

TEST_F(StatementCacheTest, NestedUseOfOneTextGetsAOneOffStatement) {
  constexpr std::string_view kSql = "SELECT name FROM t WHERE id = ?";
  auto outer = conn().prepare_cached(kSql);
  ASSERT_TRUE(outer);
  ASSERT_TRUE((*outer)->query({DbValue::integer(1)}));
  EXPECT_EQ((*outer)->next_row().value()->get_string(0).value(), "a");
  {
    auto inner = conn().prepare_cached(kSql);
    ASSERT_TRUE(inner);
    EXPECT_FALSE(inner->from_cache());
    ASSERT_TRUE((*inner)->query({DbValue::integer(2)}));
    EXPECT_EQ((*inner)->next_row().value()->get_string(0).value(), "b");
  }
  // The outer borrower's statement was not disturbed.
  EXPECT_FALSE((*outer)->next_row().value().has_value());
  EXPECT_EQ(conn().cached_statement_count(), 1u);
}

TEST_F(StatementCacheTest, CacheIsBoundedAndEvictsTheLeastRecentlyUsed) {
  constexpr std::string_view kHot = "SELECT count(*) FROM t";
  ASSERT_TRUE(conn().query_row_cached(kHot));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(conn().query_row_cached(fmt::format("SELECT {}", i)));
    if (i % 10 == 0) {
      ASSERT_TRUE(conn().query_row_cached(kHot));  // kept recent
    }
  }
  EXPECT_EQ(conn().cached_statement_count(), 64u);
  auto hot = conn().query_row_cached(kHot);
  ASSERT_TRUE(hot);
  EXPECT_EQ((*hot)->get_i64(0).value(), 3);
  EXPECT_EQ(conn().cached_statement_count(), 64u);
}

TEST_F(StatementCacheTest, BorrowedStatementsAreNeverEvicted) {
  std::vector<DbCachedStatement> held;
  for (int i = 0; i < 64; ++i) {
    auto st = conn().prepare_cached(fmt::format("SELECT {} AS v", i));
    ASSERT_TRUE(st);
    held.push_back(std::move(*st));
  }
  auto extra = conn().prepare_cached("SELECT 'extra'");
  ASSERT_TRUE(extra);
  EXPECT_FALSE(extra->from_cache());
  EXPECT_EQ((*extra)->next_row().value()->get_string(0).value(), "extra");
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(held[static_cast<std::size_t>(i)]->next_row().value()->get_i64(0).value(), i);
  }
}

TEST_F(StatementCacheTest, SchemaChangeRefreshesTheColumnsOfACachedSelect) {
  constexpr std::string_view kSql = "SELECT * FROM t WHERE id = ?";
  ASSERT_TRUE(conn().query_row_cached(kSql, {DbValue::integer(1)}));
  ASSERT_TRUE(conn().execute("ALTER TABLE t ADD COLUMN extra TEXT NOT NULL DEFAULT 'x'"));
  auto row = conn().query_row_cached(kSql, {DbValue::integer(1)});
  ASSERT_TRUE(row) << row.error().text();
  ASSERT_TRUE(*row);
  auto pos = (*row)->column_position("extra");
  ASSERT_TRUE(pos);
  EXPECT_EQ((*row)->get_string(*pos).value(), "x");
}

TEST_F(StatementCacheTest, CachedStatementsSurviveAMoveOfTheConnection) {
  ASSERT_TRUE(conn().execute_cached("INSERT INTO t (id, name) VALUES (?, ?)", {DbValue::integer(5), DbValue::text("e")}));
  DbConnection moved = std::move(*conn_);
  conn_.reset();
  EXPECT_EQ(moved.cached_statement_count(), 1u);
  auto ok = moved.execute_cached("INSERT INTO t (id, name) VALUES (?, ?)", {DbValue::integer(6), DbValue::text("f")});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, 1u);
  // Errors report against the right connection after the move.
  auto dup = moved.execute_cached("INSERT INTO t (id, name) VALUES (?, ?)", {DbValue::integer(6), DbValue::text("f")});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(db_error_is_unique_violation(dup.error()));
}

TEST_F(StatementCacheTest, FailuresAreReportedAndNotCached) {
  struct Case {
    std::string_view sql;
    DbParams params;
  };
  const Case cases[] = {
      {"SELECT * FROM missing_table", {}},
      {"SELECT 1; SELECT 2", {}},
      {"SELECT ?", {}},  // wrong number of parameters
  };
  for (const auto& c : cases) {
    auto result = conn().execute_cached(c.sql, c.params);
    EXPECT_FALSE(result) << c.sql;
    if (!result) {
      EXPECT_EQ(result.error().kind(), DbErrorKind::Sql) << c.sql;
    }
  }
  EXPECT_EQ(conn().cached_statement_count(), 1u);  // only "SELECT ?" prepared
}

}  // namespace statement_cache_test
}  // namespace hadrel::db
