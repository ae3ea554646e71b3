#include <hadrel_repos/session_side_records.hpp>
#include <hadrel_repos/sessions.hpp>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace session_side_records_test {

class SessionSideRecords : public repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    repos_test_store::MigratedStore::SetUp();
    session_id_ = new_session();
  }
  std::string new_session() {
    auto session = create_session(conn(), std::string_view("t"), std::nullopt, "pending", "work");
    EXPECT_TRUE(session) << session.error().text();
    return session ? session->id : std::string{};
  }
  struct GroupRow {
    std::optional<std::string> color;
    std::int64_t sort_order = 0;
    bool operator==(const GroupRow&) const = default;
  };
  std::optional<GroupRow> group(std::string_view name) {
    auto row = conn().query_row("SELECT color, sort_order FROM session_group_prefs WHERE name = ?",
                                *db::db_params(name));
    EXPECT_TRUE(row);
    if (!row || !*row) return std::nullopt;
    return GroupRow{(*row)->get_opt_string(0).value_or(std::nullopt), (*row)->get_i64(1).value_or(-100)};
  }

  std::string session_id_;
};

TEST_F(SessionSideRecords, TodosReadAsEmptyWhenMissingOrInvalid) {
  auto missing = get_session_todos(conn(), session_id_);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_TRUE(missing->empty());
  for (const char* stored : {"[]", "not json", "{\"id\":\"a\"}", "[{\"id\":\"a\",\"text\":\"t\"}]",
                             "[{\"id\":\"a\",\"text\":\"t\",\"status\":1}]", "[1]"}) {
    ASSERT_TRUE(conn().execute_with(
        "INSERT OR REPLACE INTO session_todos (session_id, todos_json, updated_at) VALUES (?, ?, 1)", session_id_,
        stored));
    auto todos = get_session_todos(conn(), session_id_);
    ASSERT_TRUE(todos) << stored;
    EXPECT_TRUE(todos->empty()) << stored;
  }
}

TEST_F(SessionSideRecords, TodosRoundTripAndEncoding) {
  const std::vector<TodoItem> items = {
      TodoItem{"1", "write", "pending", std::nullopt, std::nullopt},
      TodoItem{"2", "draw", "done", std::string("file"), std::string(".png")},
  };
  ASSERT_TRUE(put_session_todos(conn(), session_id_, items));
  auto row = conn().query_row("SELECT todos_json FROM session_todos");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->get_string(0).value_or(""),
            R"([{"id":"1","text":"write","status":"pending"},)"
            R"({"id":"2","text":"draw","status":"done","kind":"file","wantedExt":".png"}])");
  auto read = get_session_todos(conn(), session_id_);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, items);

  // Unknown members are ignored, null optionals are absent.
  ASSERT_TRUE(conn().execute_with(
      "UPDATE session_todos SET todos_json = ? WHERE session_id = ?",
      R"([{"id":"x","text":"y","status":"z","kind":null,"extra":[1]}])", session_id_));
  read = get_session_todos(conn(), session_id_);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (std::vector<TodoItem>{TodoItem{"x", "y", "z", std::nullopt, std::nullopt}}));

  ASSERT_TRUE(put_session_todos(conn(), session_id_, {}));
  row = conn().query_row("SELECT todos_json FROM session_todos");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->get_string(0).value_or(""), "[]");
}

TEST_F(SessionSideRecords, GroupPrefs) {
  ASSERT_TRUE(ensure_session_group_pref(conn(), "   ", std::string_view("red")));
  auto rows = conn().query_rows("SELECT * FROM session_group_prefs");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());

  struct Step {
    std::string_view name;
    std::optional<std::string_view> color;
    std::string_view stored_name;
    GroupRow expected;
  };
  const Step steps[] = {
      {"  Work  ", std::string_view("red"), "Work", GroupRow{"red", 0}},
      {"Home", std::nullopt, "Home", GroupRow{std::nullopt, 1}},
      {"Work", std::string_view(" blue "), "Work", GroupRow{" blue ", 0}},
      {" Work", std::string_view("  "), "Work", GroupRow{" blue ", 0}},
      {"Work", std::nullopt, "Work", GroupRow{" blue ", 0}},
      {"Play", std::string_view(" "), "Play", GroupRow{" ", 2}},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(ensure_session_group_pref(conn(), s.name, s.color)) << s.name;
    EXPECT_EQ(group(s.stored_name), s.expected) << s.name;
  }
  EXPECT_EQ(group("  Work  "), std::nullopt);
}

TEST_F(SessionSideRecords, GroupSortOrderFallsBackWhenUnreadable) {
  ASSERT_TRUE(conn().execute("INSERT INTO session_group_prefs (name, sort_order, updated_at) VALUES ('a', 'x', 1)"));
  ASSERT_TRUE(ensure_session_group_pref(conn(), "b", std::nullopt));
  EXPECT_EQ(group("b"), (GroupRow{std::nullopt, 0}));
}

TEST_F(SessionSideRecords, ConversationMemory) {
  auto missing = get_conversation_memory(conn(), session_id_);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(conn().execute_with(
      "INSERT INTO conversation_memory (session_id, summary, covered_through_message_id, updated_at) "
      "VALUES (?, 'sum', 'm9', 5)",
      session_id_));
  auto read = get_conversation_memory(conn(), session_id_);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, (ConversationMemory{session_id_, "sum", std::string("m9"), 5}));

  const std::string target = new_session();
  ASSERT_TRUE(copy_conversation_memory(conn(), session_id_, target));
  auto copied = get_conversation_memory(conn(), target);
  ASSERT_TRUE(copied && *copied);
  EXPECT_EQ((*copied)->session_id, target);
  EXPECT_EQ((*copied)->summary, "sum");
  EXPECT_EQ((*copied)->covered_through_message_id, "m9");
  EXPECT_GT((*copied)->updated_at, 5);

  // A source without memory leaves the target's memory as it was.
  const std::string empty_source = new_session();
  ASSERT_TRUE(copy_conversation_memory(conn(), empty_source, target));
  auto kept = get_conversation_memory(conn(), target);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, **copied);
  auto none = get_conversation_memory(conn(), empty_source);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(SessionSideRecords, ConversationMemoryStrictColumns) {
  ASSERT_TRUE(conn().execute_with(
      "INSERT INTO conversation_memory (session_id, summary, covered_through_message_id, updated_at) "
      "VALUES (?, 'sum', NULL, 'late')",
      session_id_));
  auto read = get_conversation_memory(conn(), session_id_);
  EXPECT_FALSE(read);
}

TEST_F(SessionSideRecords, ContextUsageSnapshot) {
  auto missing = get_context_usage_snapshot(conn(), session_id_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
  ASSERT_TRUE(put_context_usage_snapshot(conn(), session_id_, "r1", R"({"used": 1})"));
  ASSERT_TRUE(put_context_usage_snapshot(conn(), session_id_, "r2", "not even json"));
  auto read = get_context_usage_snapshot(conn(), session_id_);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "not even json");
  auto row = conn().query_row("SELECT run_id FROM session_context_usage");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->get_string(0).value_or(""), "r2");
}

TEST_F(SessionSideRecords, StatementErrorsAreReturned) {
  ASSERT_TRUE(conn().execute("DROP TABLE session_todos"));
  EXPECT_FALSE(get_session_todos(conn(), session_id_));
  EXPECT_FALSE(put_session_todos(conn(), session_id_, {}));
  ASSERT_TRUE(conn().execute("DROP TABLE session_group_prefs"));
  EXPECT_FALSE(ensure_session_group_pref(conn(), "g", std::nullopt));
}

}  // namespace session_side_records_test
}  // namespace hadrel::repos
