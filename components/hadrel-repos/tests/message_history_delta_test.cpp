#include <hadrel_db/write_scope.hpp>
#include <hadrel_repos/message_history_delta.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_util/ids.hpp>

#include <functional>

#include <sqlite3.h>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace message_history_delta_test {

class HistoryDelta : public repos_test_store::TwoSessionStore {
 public:
  void add(const std::string& id, std::int64_t created_at, const std::string* session = nullptr) {
    // Ids are unique across sessions: each case's session prefixes its own.
    MessageRecord m;
    m.id = session_ + "-" + id;
    m.session_id = session ? *session : session_;
    m.role = "user";
    m.content = "text " + id;
    m.created_at = created_at;
    ASSERT_TRUE(insert_message_row(conn(), m));
  }

  void remove(const std::string& id) {
    ASSERT_TRUE(delete_messages_by_ids(conn(), std::vector<std::string>{session_ + "-" + id}));
  }

  // A fresh session holding a, b and c, for a case of a table.
  void start_session_abc() {
    session_ = util::generate_nanoid(util::kNanoidAlphabet, 12);
    add_session(session_);
    add("a", 10);
    add("b", 20);
    add("c", 30);
  }

  static std::vector<std::string> ids(const std::vector<MessageRecord>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.id.substr(m.id.rfind('-') + 1));
    return out;
  }

  using TwoSessionStore::other_session_;
};

TEST_F(HistoryDelta, FirstReadIsTheWholeHistoryInListOrder) {
  add("b", 20);
  add("a", 10);
  add("c", 20);
  auto delta = read_session_messages_since(conn(), session_, std::nullopt);
  ASSERT_TRUE(delta) << delta.error().text();
  EXPECT_TRUE(delta->full);
  EXPECT_EQ(ids(delta->messages), ids(*list_session_messages(conn(), session_)));
  EXPECT_EQ(delta->mark.count, 3u);
  EXPECT_EQ(delta->mark.last_created_at, 20);
}

// A session without messages reads as an empty whole history whose mark
// still finds what is stored next.
TEST_F(HistoryDelta, EmptySessionReadsEmptyThenAppends) {
  auto first = read_session_messages_since(conn(), session_, std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->full);
  EXPECT_TRUE(first->messages.empty());
  EXPECT_EQ(first->mark.count, 0u);
  EXPECT_TRUE(first->mark.max_row_id.empty());
  add("a", 10);
  auto delta = read_session_messages_since(conn(), session_, first->mark);
  ASSERT_TRUE(delta) << delta.error().text();
  EXPECT_FALSE(delta->full);
  EXPECT_EQ(ids(delta->messages), std::vector<std::string>{"a"});
  EXPECT_EQ(delta->mark.count, 1u);
}

// After a first read of a, b, c: each change, whether the refresh is a whole
// read, and that the refreshed copy always equals a fresh listing.
TEST_F(HistoryDelta, RefreshedCopyMatchesAFreshListing) {
  struct Case {
    const char* name;
    std::function<void(HistoryDelta&)> change;
    bool full;
    std::vector<std::string> delta_ids;
  };
  const std::vector<Case> cases = {
      {"nothing stored", [](HistoryDelta&) {}, false, {}},
      {"appended, one tied with the last", [](HistoryDelta& t) { t.add("d", 30); t.add("e", 31); }, false, {"d", "e"}},
      {"appended with equal times", [](HistoryDelta& t) { t.add("e", 35); t.add("d", 35); }, false, {"e", "d"}},
      {"stored in another session", [](HistoryDelta& t) { t.add("x", 40, &t.other_session_); }, false, {}},
      {"an older message removed", [](HistoryDelta& t) { t.remove("a"); }, true, {"b", "c"}},
      {"removed and one stored (same count)", [](HistoryDelta& t) { t.remove("a"); t.add("d", 40); }, true,
       {"b", "c", "d"}},
      {"newest removed, two stored", [](HistoryDelta& t) { t.remove("c"); t.add("d", 40); t.add("e", 41); }, true,
       {"a", "b", "d", "e"}},
      {"stored before the last", [](HistoryDelta& t) { t.add("d", 15); }, true, {"a", "d", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_session_abc();
    auto first = read_session_messages_since(conn(), session_, std::nullopt);
    ASSERT_TRUE(first);
    std::vector<MessageRecord> copy;
    const MessageHistoryMark mark = first->mark;
    apply_message_history_delta(copy, std::move(*first));

    c.change(*this);
    auto delta = read_session_messages_since(conn(), session_, mark);
    ASSERT_TRUE(delta) << delta.error().text();
    EXPECT_EQ(delta->full, c.full);
    EXPECT_EQ(ids(delta->messages), c.delta_ids);
    const MessageHistoryMark next = delta->mark;
    apply_message_history_delta(copy, std::move(*delta));
    EXPECT_EQ(ids(copy), ids(*list_session_messages(conn(), session_)));
    EXPECT_EQ(next.count, copy.size());

    // The new mark describes the refreshed copy: nothing more to read.
    auto again = read_session_messages_since(conn(), session_, next);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->full);
    EXPECT_TRUE(again->messages.empty());
  }
}

// A mark whose copy was read with nothing changed since still notices what
// another connection commits: one sharing the process's cache, or one with a
// cache of its own as another process would have.
TEST_F(HistoryDelta, NoticesWhatAnotherConnectionCommits) {
  struct Case {
    const char* name;
    const char* sql;  // run with the session id bound to ?1
    bool full;
    std::vector<std::string> delta_ids;
  };
  const std::vector<Case> cases = {
      {"an older message removed", "DELETE FROM messages WHERE session_id = ?1 AND content = 'text a'", true, {"b", "c"}},
      {"removed and one stored (same count)",
       "DELETE FROM messages WHERE session_id = ?1 AND content = 'text a'; "
       "INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?1 || '-d', ?1, 'user', 'text d', 40)",
       true, {"b", "c", "d"}},
      {"appended", "INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?1 || '-d', ?1, 'user', 'text d', 40)",
       false, {"d"}},
  };
  const auto run_on = [](sqlite3* db, const std::string& sql, const std::string& session) {
    const char* rest = sql.c_str();
    while (*rest != '\0') {
      sqlite3_stmt* stmt = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, rest, -1, &stmt, &rest), SQLITE_OK) << sqlite3_errmsg(db);
      if (stmt == nullptr) break;
      if (sqlite3_bind_parameter_count(stmt) > 0) sqlite3_bind_text(stmt, 1, session.c_str(), -1, SQLITE_TRANSIENT);
      const int rc = sqlite3_step(stmt);
      sqlite3_finalize(stmt);
      ASSERT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
    }
  };
  for (const bool own_cache : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (own_cache ? ", writer with its own cache" : ", writer sharing the cache"));
      start_session_abc();
      auto first = read_session_messages_since(conn(), session_, std::nullopt);
      ASSERT_TRUE(first);
      const MessageHistoryMark first_mark = first->mark;
      std::vector<MessageRecord> copy;
      apply_message_history_delta(copy, std::move(*first));
      // A refresh with nothing new leaves a mark taken while the store stood still.
      auto still = read_session_messages_since(conn(), session_, first_mark);
      ASSERT_TRUE(still);
      ASSERT_FALSE(still->full);
      const MessageHistoryMark mark = still->mark;

      if (own_cache) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        run_on(db, c.sql, session_);
        sqlite3_close_v2(db);
      } else {
        auto sibling = db::open_db_connection(path_);
        ASSERT_TRUE(sibling) << sibling.error().text();
        run_on(sibling->handle(), c.sql, session_);
      }

      auto delta = read_session_messages_since(conn(), session_, mark);
      ASSERT_TRUE(delta) << delta.error().text();
      EXPECT_EQ(delta->full, c.full);
      EXPECT_EQ(ids(delta->messages), c.delta_ids);
      apply_message_history_delta(copy, std::move(*delta));
      EXPECT_EQ(ids(copy), ids(*list_session_messages(conn(), session_)));
    }
  }
}

// A mark read inside a caller's transaction describes rows that a rollback
// may take back: the next refresh checks it against the store.
TEST_F(HistoryDelta, MarkReadInsideARolledBackTransactionIsChecked) {
  add("a", 10);
  add("b", 20);
  ASSERT_TRUE(conn().execute("BEGIN"));
  remove("a");
  auto inside = read_session_messages_since(conn(), session_, std::nullopt);
  ASSERT_TRUE(inside) << inside.error().text();
  ASSERT_TRUE(conn().execute("ROLLBACK"));
  auto after = read_session_messages_since(conn(), session_, inside->mark);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_TRUE(after->full);
  EXPECT_EQ(ids(after->messages), (std::vector<std::string>{"a", "b"}));
}

// The read opens a snapshot of its own only outside a caller's transaction,
// and ends it: the connection is left as it was found.
TEST_F(HistoryDelta, LeavesTheConnectionsTransactionStateAsItWas) {
  add("a", 10);
  for (const bool outer : {false, true}) {
    SCOPED_TRACE(outer ? "inside a transaction" : "outside a transaction");
    if (outer) {
      ASSERT_TRUE(conn().execute("BEGIN"));
    }
    auto first = read_session_messages_since(conn(), session_, std::nullopt);
    ASSERT_TRUE(first) << first.error().text();
    auto delta = read_session_messages_since(conn(), session_, first->mark);
    ASSERT_TRUE(delta) << delta.error().text();
    EXPECT_FALSE(delta->full);
    EXPECT_EQ(db::db_in_transaction(conn()), outer);
    if (outer) {
      ASSERT_TRUE(conn().execute("COMMIT"));
    }
  }
}

}  // namespace message_history_delta_test
}  // namespace hadrel::repos
