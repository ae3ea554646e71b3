#include <hadrel_db/transaction.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace hadrel::db {
namespace transaction_test {

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_memory_connection();
    ASSERT_TRUE(opened);
    conn_.emplace(std::move(*opened));
    ASSERT_TRUE(conn_->execute_batch("PRAGMA foreign_keys=ON; CREATE TABLE t (x INTEGER);"));
  }
  DbConnection& conn() { return *conn_; }
  std::vector<std::int64_t> values() {
    std::vector<std::int64_t> out;
    auto rows = conn().query_rows("SELECT x FROM t ORDER BY x");
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& row : *rows) out.push_back(row.get_i64(0).value());
    }
    return out;
  }
  bool in_transaction() { return sqlite3_get_autocommit(conn().handle()) == 0; }

 private:
  std::optional<DbConnection> conn_;
};

TEST_F(TransactionTest, SavepointNamesFollowOneProcessWideCounter) {
  auto other = open_memory_connection();
  ASSERT_TRUE(other);
  auto first = db_savepoint(conn());
  auto second = db_savepoint(*other);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->name().starts_with("hadrel_sp_"));
  const auto n = std::stoull(first->name().substr(10));
  EXPECT_EQ(second->name(), fmt::format("hadrel_sp_{}", n + 1));
}

TEST_F(TransactionTest, DroppedInnerSavepointUndoesOnlyInnerWork) {
  auto outer = db_savepoint(conn());
  ASSERT_TRUE(outer);
  ASSERT_TRUE(conn().execute("INSERT INTO t VALUES (1)"));
  {
    auto inner = db_savepoint(conn());
    ASSERT_TRUE(inner);
    ASSERT_TRUE(conn().execute("INSERT INTO t VALUES (2)"));
  }
  EXPECT_EQ(values(), std::vector<std::int64_t>{1});
  EXPECT_TRUE(in_transaction());  // the outer savepoint is still open
  ASSERT_TRUE(db_savepoint_release(std::move(*outer)));
  EXPECT_FALSE(in_transaction());
  EXPECT_EQ(values(), std::vector<std::int64_t>{1});
}

TEST_F(TransactionTest, ReleasedInnerWorkIsUndoneByOuterRollback) {
  {
    auto outer = db_savepoint(conn());
    ASSERT_TRUE(outer);
    auto inner = db_savepoint(conn());
    ASSERT_TRUE(inner);
    ASSERT_TRUE(conn().execute("INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(db_savepoint_release(std::move(*inner)));
  }
  EXPECT_TRUE(values().empty());
  EXPECT_FALSE(in_transaction());
}

TEST_F(TransactionTest, FailedReleaseRollsTheSavepointBack) {
  ASSERT_TRUE(conn().execute_batch(
      "CREATE TABLE p (id INTEGER PRIMARY KEY);"
      "CREATE TABLE c (p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
  auto sp = db_savepoint(conn());
  ASSERT_TRUE(sp);
  ASSERT_TRUE(conn().execute("INSERT INTO c VALUES (42)"));
  auto released = db_savepoint_release(std::move(*sp));
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().text(), "FOREIGN KEY constraint failed");
  EXPECT_FALSE(in_transaction());
  EXPECT_EQ(conn().query_row("SELECT COUNT(*) FROM c").value()->get_i64(0).value(), 0);
}

TEST_F(TransactionTest, FailedCommitLeavesNoTransactionOpen) {
  ASSERT_TRUE(conn().execute_batch(
      "CREATE TABLE p (id INTEGER PRIMARY KEY);"
      "CREATE TABLE c (p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
  ASSERT_TRUE(conn().execute("BEGIN"));
  ASSERT_TRUE(conn().execute("INSERT INTO c VALUES (42)"));
  auto committed = db_commit(conn());
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().text(), "FOREIGN KEY constraint failed");
  EXPECT_FALSE(in_transaction());
  EXPECT_EQ(conn().query_row("SELECT COUNT(*) FROM c").value()->get_i64(0).value(), 0);
}

TEST_F(TransactionTest, TransactionGuardCommitsOrRollsBack) {
  {
    auto tx = DbTransaction::begin(conn());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn().execute("INSERT INTO t VALUES (5)"));
  }
  EXPECT_TRUE(values().empty());
  EXPECT_FALSE(in_transaction());
  {
    auto tx = DbTransaction::begin(conn());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn().execute("INSERT INTO t VALUES (6)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(values(), std::vector<std::int64_t>{6});
  db_rollback(conn(), true);  // a finished transaction is left alone
  EXPECT_EQ(values(), std::vector<std::int64_t>{6});
}

}  // namespace transaction_test
}  // namespace hadrel::db
