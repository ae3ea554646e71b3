#include <hadrel_db/connection.hpp>
#include <hadrel_db/statement.hpp>

#include <gtest/gtest.h>

namespace hadrel::db {
namespace statement_test {

class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_memory_connection();
    ASSERT_TRUE(opened) << opened.error().text();
    conn_.emplace(std::move(*opened));
    ASSERT_TRUE(conn_->execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB);"));
  }
  DbConnection& conn() { return *conn_; }

 private:
  std::optional<DbConnection> conn_;
};

TEST_F(StatementTest, BindsByPositionAndNameAndReadsRows) {
  auto insert = conn().prepare("INSERT INTO t (name, score, data) VALUES (?1, :score, @data)");
  ASSERT_TRUE(insert);
  EXPECT_EQ(insert->parameter_count(), 3);
  ASSERT_TRUE(insert->bind(1, DbValue::text("alpha")));
  ASSERT_TRUE(insert->bind(":score", DbValue::real(2.5)));
  ASSERT_TRUE(insert->bind_arg("@data", DbBlob{0, 1, 2}));
  EXPECT_EQ(insert->execute().value(), 1u);
  EXPECT_EQ(db_last_insert_rowid(conn()), 1);
  // Binding again starts a fresh run of the same statement.
  ASSERT_TRUE(insert->bind_arg(1, "beta"));
  ASSERT_TRUE(insert->bind_arg(":score", std::nullopt));
  ASSERT_TRUE(insert->bind_arg("@data", DbBlob{}));
  EXPECT_EQ(insert->execute().value(), 1u);
  EXPECT_EQ(conn().last_insert_rowid(), 2);

  auto rows = conn().query_rows("SELECT id, name, score, data FROM t WHERE id >= ? ORDER BY id", {DbValue::integer(1)});
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  const DbRow& first = (*rows)[0];
  EXPECT_EQ(first.column_names(), (std::vector<std::string>{"id", "name", "score", "data"}));
  EXPECT_EQ(first.get_i64(0).value(), 1);
  EXPECT_EQ(first.get_string(*first.column_position("name")).value(), "alpha");
  EXPECT_EQ(first.get_string(2).value(), "2.5");
  EXPECT_EQ(first.values()[3], DbValue::blob({0, 1, 2}));
  const DbRow& second = (*rows)[1];
  EXPECT_TRUE(second.values()[2].is_null());
  EXPECT_EQ(second.values()[3], DbValue::blob({}));
}

TEST_F(StatementTest, StepsRowByRowAndStopsAtTheEnd) {
  ASSERT_TRUE(conn().execute_batch("INSERT INTO t (name) VALUES ('a'), ('b');"));
  auto select = db_prepare(conn(), "SELECT name, name AS id, id FROM t ORDER BY id");
  ASSERT_TRUE(select);
  ASSERT_TRUE(select->query({}));
  auto a = select->next_row();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->column_position("id"), 2u);  // a repeated name maps to its last position
  auto b = select->next_row();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->get_string(0).value(), "b");
  for (int i = 0; i < 2; ++i) {
    auto end = select->next_row();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);  // stays at the end instead of running again
  }
  ASSERT_TRUE(select->query({}));
  EXPECT_EQ(select->all_rows().value().size(), 2u);
}

TEST_F(StatementTest, ExecutorsCountChangedRows) {
  ASSERT_TRUE(conn().execute_batch("INSERT INTO t (name) VALUES ('a'), ('b'), ('c');"));
  EXPECT_EQ(db_execute_two_params(conn(), "UPDATE t SET name = ? WHERE id <= ?", "z", 2).value(), 2u);
  EXPECT_EQ(db_execute_one_param(conn(), "UPDATE t SET name = 'q' WHERE id = ?", 99).value(), 0u);
  EXPECT_EQ(db_execute(conn(), "CREATE TABLE u (x)").value(), 0u);
  EXPECT_EQ(conn().execute_with("DELETE FROM t WHERE name = ?", "z").value(), 2u);
}

TEST_F(StatementTest, FailedParameterRunsNothing) {
  auto result = db_execute_three_params(conn(), "INSERT INTO t (name, score, id) VALUES (?, ?, ?)", "x", 1.0,
                                        std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), DbErrorKind::Conversion);
  EXPECT_EQ(conn().query_row("SELECT COUNT(*) FROM t").value()->get_i64(0).value(), 0);
}

TEST_F(StatementTest, MisuseIsReportedNotIgnored) {
  const std::pair<DbResult<std::uint64_t>, std::string> cases[] = {
      {conn().execute("INSERT INTO t (name) VALUES ('a'); DELETE FROM t"),
       "multiple statements provided; run scripts with execute_batch"},
      {conn().execute_params("INSERT INTO t (name, score) VALUES (?, ?)", {DbValue::text("a")}),
       "wrong number of parameters: got 1, needed 2"},
      {conn().execute("   "), "empty SQL statement"},
      {conn().execute("SELEC 1"), "near \"SELEC\": syntax error"},
  };
  for (const auto& [result, text] : cases) {
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().kind(), DbErrorKind::Sql);
    EXPECT_EQ(result.error().text(), text);
  }
  EXPECT_EQ(conn().query_row("SELECT COUNT(*) FROM t").value()->get_i64(0).value(), 0);

  auto stmt = conn().prepare("SELECT * FROM t WHERE id = :id");
  ASSERT_TRUE(stmt);
  EXPECT_EQ(stmt->bind(":nope", DbValue::integer(1)).error().text(), "Invalid parameter name: :nope");
  EXPECT_EQ(stmt->bind(4, DbValue::integer(1)).error().text(), "column index out of range");
}

TEST_F(StatementTest, BatchErrorsAreMapped) {
  auto result = db_execute_batch(conn(), "INSERT INTO t (name) VALUES ('a'); INSERT INTO missing VALUES (1);");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "no such table: missing");
}

TEST_F(StatementTest, CollectsTheNameColumn) {
  auto info = conn().prepare("PRAGMA table_info(t)");
  ASSERT_TRUE(info);
  EXPECT_EQ(db_collect_name_column(*info).value(), (std::vector<std::string>{"id", "name", "score", "data"}));
}

}  // namespace statement_test
}  // namespace hadrel::db
