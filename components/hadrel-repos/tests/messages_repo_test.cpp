#include <hadrel_repos/message_branches.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_repos/row_readers.hpp>
#include <hadrel_util/ids.hpp>

#include <fmt/format.h>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace messages_repo_test {

class Messages : public repos_test_store::TwoSessionStore {
 protected:
  MessageRecord message(std::string id, std::string content, std::int64_t created_at = 0) {
    MessageRecord m;
    m.id = std::move(id);
    m.session_id = session_;
    m.role = "user";
    m.content = std::move(content);
    m.created_at = created_at;
    return m;
  }

  std::optional<std::string> text(std::string_view sql, std::string_view param) {
    auto row = conn().query_row(sql, *db::db_params(param));
    if (!row || !*row) return std::nullopt;
    auto value = (*row)->get_opt_string(0);
    return value ? *value : std::nullopt;
  }

  std::int64_t session_updated_at() {
    auto row = conn().query_row("SELECT updated_at FROM sessions WHERE id = ?", *db::db_params(session_));
    return row && *row ? *(*row)->get_i64(0) : -1;
  }

  std::vector<std::string> ids_of(const db::DbResult<std::vector<MessageRecord>>& list) {
    EXPECT_TRUE(list) << list.error().text();
    std::vector<std::string> ids;
    if (list) {
      for (const auto& m : *list) ids.push_back(m.id);
    }
    return ids;
  }
};

TEST_F(Messages, InsertFillsIdAndTimeAndReadsBackEveryField) {
  MessageRecord m = message("", "hello");
  m.run_id = "r1";
  m.tool_calls = std::vector<ToolCall>{{.id = "c", .name = "n", .arguments = "{}", .provider_data = nlohmann::json{{"k", 1}}}};
  m.tool_call_id = "tc";
  m.thinking = "hmm";
  m.tool_is_error = false;
  m.attachments = std::vector<Attachment>{{.path = "/p", .name = "p", .kind = "file", .size = 3}};
  m.run_hints = RunHints{};
  m.run_hints->resume = true;
  m.source = "desktop";
  m.provider_data = nlohmann::json{{"a", {1, 2}}};

  auto stored = append_session_message(conn(), m);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->id.size(), kGeneratedMessageIdLength);
  EXPECT_EQ(stored->id.find_first_not_of(util::kNanoidAlphabet), std::string::npos);
  EXPECT_GT(stored->created_at, 0);
  EXPECT_GT(session_updated_at(), 1);

  auto read = get_message(conn(), stored->id);
  ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().text());
  EXPECT_EQ(**read, *stored);
  EXPECT_EQ(text("SELECT provider_data FROM messages WHERE id = ?", stored->id), R"({"a":[1,2]})");

  auto missing = get_message(conn(), "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(Messages, EmptyListsAreStoredDifferently) {
  MessageRecord m = message("m1", "x", 10);
  m.tool_calls = std::vector<ToolCall>{};
  m.attachments = std::vector<Attachment>{};
  ASSERT_TRUE(insert_message_row(conn(), m));
  EXPECT_EQ(text("SELECT tool_calls FROM messages WHERE id = ?", "m1"), "[]");
  EXPECT_EQ(text("SELECT attachments FROM messages WHERE id = ?", "m1"), std::nullopt);
  auto read = get_message(conn(), "m1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->tool_calls, std::vector<ToolCall>{});
  EXPECT_FALSE((*read)->attachments);
}

TEST_F(Messages, UnreadableColumnsReadAsAbsent) {
  ASSERT_TRUE(insert_message_row(conn(), message("m1", "keep", 10)));
  ASSERT_TRUE(conn().execute_with(
      "UPDATE messages SET tool_calls = '[{\"id\":1}]', attachments = 'x', run_hints = '{\"resume\":null}', "
      "provider_data = 'not json', tool_is_error = 2, thinking = 't' WHERE id = ?",
      "m1"));
  auto read = get_message(conn(), "m1");
  ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().text());
  const auto& m = **read;
  EXPECT_FALSE(m.tool_calls);
  EXPECT_FALSE(m.attachments);
  EXPECT_FALSE(m.run_hints);
  EXPECT_FALSE(m.provider_data);
  EXPECT_EQ(m.tool_is_error, false);  // only 1 is true
  EXPECT_EQ(m.thinking, "t");
  EXPECT_EQ(m.content, "keep");

  ASSERT_TRUE(conn().execute_with("UPDATE messages SET provider_data = '', tool_is_error = 1 WHERE id = ?", "m1"));
  read = get_message(conn(), "m1");
  ASSERT_TRUE(read && *read);
  EXPECT_FALSE((*read)->provider_data);
  EXPECT_EQ((*read)->tool_is_error, true);
}

TEST_F(Messages, ARequiredColumnThatDoesNotReadFailsTheRead) {
  ASSERT_TRUE(insert_message_row(conn(), message("m1", "x", 10)));
  ASSERT_TRUE(conn().execute_with("UPDATE messages SET created_at = 'soon' WHERE id = ?", "m1"));
  auto read = get_message(conn(), "m1");
  EXPECT_FALSE(read);
  EXPECT_FALSE(list_session_messages(conn(), session_));
}

TEST_F(Messages, ChannelHeaderIsStripped) {
  const std::string marker = "来自 IM 频道的外部消息";
  struct Case {
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {marker + "\nfrom: bob\nchannel: x\n\nhi there", "hi there"},
      {marker + "\r\nfrom: bob\r\n\r\nhi\n\nthere", "hi\n\nthere"},
      {marker + "\nfrom: bob\nno blank line", marker + "\nfrom: bob\nno blank line"},
      {marker, marker},
      {"plain\n\ntext", "plain\n\ntext"},
      {"来自 IM", "来自 IM"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_channel_message_header(c.content), c.expected) << c.content;

  ASSERT_TRUE(insert_message_row(conn(), message("m1", marker + "\nfrom: bob\n\nhi", 10)));
  auto read = get_message(conn(), "m1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->content, "hi");
}

TEST_F(Messages, ListsInTimeOrder) {
  ASSERT_TRUE(insert_message_row(conn(), message("b", "2", 20)));
  ASSERT_TRUE(insert_message_row(conn(), message("a", "1", 10)));
  ASSERT_TRUE(insert_message_row(conn(), message("c", "3", 30)));
  MessageRecord elsewhere = message("z", "other", 5);
  elsewhere.session_id = other_session_;
  ASSERT_TRUE(insert_message_row(conn(), elsewhere));
  EXPECT_EQ(ids_of(list_session_messages(conn(), session_)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(ids_of(list_session_messages(conn(), "none")).empty());
}

TEST_F(Messages, PagesBackwardsWithIdTieBreak) {
  for (std::string id : {"c", "a", "e", "b", "d"}) ASSERT_TRUE(insert_message_row(conn(), message(id, id, 100)));
  ASSERT_TRUE(insert_message_row(conn(), message("f", "f", 200)));

  EXPECT_EQ(ids_of(list_session_messages_page(conn(), session_, std::nullopt, 3)),
            (std::vector<std::string>{"d", "e", "f"}));
  std::vector<std::string> seen;
  std::optional<MessagePageCursor> cursor;
  for (int guard = 0; guard < 10; ++guard) {
    auto page = list_session_messages_page(conn(), session_, cursor, 2);
    ASSERT_TRUE(page);
    if (page->empty()) break;
    seen.insert(seen.begin(), page->size(), "");
    for (std::size_t i = 0; i < page->size(); ++i) seen[i] = (*page)[i].id;
    cursor = MessagePageCursor{.created_at = page->front().created_at, .message_id = page->front().id};
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

TEST_F(Messages, ReadsForwardFromAnAnchor) {
  for (std::string id : {"c", "a", "b"}) ASSERT_TRUE(insert_message_row(conn(), message(id, id, 100)));
  ASSERT_TRUE(insert_message_row(conn(), message("d", "d", 50)));
  EXPECT_EQ(ids_of(list_session_messages_after(conn(), session_, std::nullopt, 2)),
            (std::vector<std::string>{"d", "a"}));
  EXPECT_EQ(ids_of(list_session_messages_after(conn(), session_, std::string_view("a"), 10)),
            (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(ids_of(list_session_messages_after(conn(), session_, std::string_view("d"), 2)),
            (std::vector<std::string>{"a", "b"}));

  MessageRecord elsewhere = message("z", "other", 1);
  elsewhere.session_id = other_session_;
  ASSERT_TRUE(insert_message_row(conn(), elsewhere));
  auto foreign = list_session_messages_after(conn(), session_, std::string_view("z"), 10);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "query returned no rows");
}

TEST_F(Messages, AppendsChainTheBranch) {
  ASSERT_TRUE(append_session_message(conn(), message("m1", "1", 10)));
  ASSERT_TRUE(append_session_message(conn(), message("m2", "2", 20)));
  auto leaf = get_branch_leaf(conn(), session_);
  ASSERT_TRUE(leaf && *leaf);
  EXPECT_EQ(**leaf, "m2");
  auto parent = get_message_parent(conn(), "m2");
  ASSERT_TRUE(parent && *parent);
  EXPECT_EQ(**parent, "m1");
  auto root = get_message_parent(conn(), "m1");
  ASSERT_TRUE(root);
  EXPECT_FALSE(*root);
}

TEST_F(Messages, BranchFailureDoesNotUndoAnAppend) {
  ASSERT_TRUE(conn().execute("DROP TABLE session_branch_state"));
  testing::internal::CaptureStderr();
  auto stored = insert_message_row(conn(), message("m1", "1", 10));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_TRUE(err.starts_with("#[session_branch] on_message_added: ")) << err;
  auto read = get_message(conn(), "m1");
  ASSERT_TRUE(read && *read);

  // The queued insert reports the same failure.
  auto queued = insert_queued_message(conn(), "q1", message("", "2", 20), false);
  EXPECT_FALSE(queued);
}

TEST_F(Messages, QueuedInputIsStoredOnce) {
  MessageRecord m = message("", "do it", 10);
  m.run_id = "r1";
  m.source = "queue";
  auto first = insert_queued_message(conn(), "q-1", m, true);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->inserted);
  EXPECT_EQ(first->message.id, "msg_q-1");
  EXPECT_EQ(text("SELECT source_queue_id FROM messages WHERE id = ?", "msg_q-1"), "q-1");
  EXPECT_EQ(text("SELECT op FROM sync_outbox WHERE entity_id = ?", "msg_q-1"), "upsert");
  auto leaf = get_branch_leaf(conn(), session_);
  ASSERT_TRUE(leaf && *leaf);
  EXPECT_EQ(**leaf, "msg_q-1");

  // Delivered again: the stored message comes back and neither the session
  // nor its branch is touched.
  ASSERT_TRUE(conn().execute_with("UPDATE sessions SET updated_at = 7 WHERE id = ?", session_));
  MessageRecord again = m;
  again.id = "other-id";
  again.created_at = 99;
  auto second = insert_queued_message(conn(), "q-1", again, true);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(second->inserted);
  EXPECT_EQ(second->message, first->message);
  EXPECT_EQ(session_updated_at(), 7);
  auto count = conn().query_row("SELECT COUNT(*) FROM messages WHERE session_id = ?", *db::db_params(session_));
  ASSERT_TRUE(count && *count);
  EXPECT_EQ(*(*count)->get_i64(0), 1);
  auto pending = conn().query_row("SELECT COUNT(*) FROM sync_outbox WHERE entity_id = 'msg_q-1' AND dirty = 1");
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ(*(*pending)->get_i64(0), 1);

  // Anything that makes it a different input is a conflict.
  const std::function<void(MessageRecord&)> changes[] = {
      [](MessageRecord& x) { x.content = "other"; },
      [](MessageRecord& x) { x.run_id.reset(); },
      [](MessageRecord& x) { x.role = "assistant"; },
      [](MessageRecord& x) { x.source = "desktop"; },
      [this](MessageRecord& x) { x.session_id = other_session_; },
  };
  for (const auto& change : changes) {
    MessageRecord different = m;
    change(different);
    auto conflict = insert_queued_message(conn(), "q-1", different, false);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().text(), "invalid parameter: source_queue_id conflict: q-1");
  }
}

TEST_F(Messages, QueuedInputRefusals) {
  for (std::string_view blank : {"", "  "}) {
    auto refused = insert_queued_message(conn(), blank, message("", "x"), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid parameter: source_queue_id must not be empty");
  }
  // A message id of the caller's is kept; no sync mark unless asked.
  auto kept = insert_queued_message(conn(), "q2", message("mine", "x", 5), false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->message.id, "mine");
  EXPECT_EQ(text("SELECT op FROM sync_outbox WHERE entity_id = ?", "mine"), std::nullopt);
}

TEST_F(Messages, SyncMarkKeepsOnePendingEntryAndAPendingDelete) {
  ASSERT_TRUE(mark_message_sync_dirty(conn(), "m1"));
  ASSERT_TRUE(mark_message_sync_dirty(conn(), "m1"));
  auto pending = conn().query_row("SELECT COUNT(*) FROM sync_outbox WHERE entity_id = 'm1' AND dirty = 1");
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ(*(*pending)->get_i64(0), 1);
  ASSERT_TRUE(conn().execute("UPDATE sync_outbox SET op = 'delete' WHERE entity_id = 'm1'"));
  ASSERT_TRUE(mark_message_sync_dirty(conn(), "m1"));
  EXPECT_EQ(text("SELECT op FROM sync_outbox WHERE entity_id = ? AND dirty = 1", "m1"), "delete");
}

TEST_F(Messages, DeletesByIdsInChunks) {
  std::vector<std::string> ids;
  ASSERT_TRUE(conn().execute("BEGIN"));
  for (int i = 0; i < 2000; ++i) {
    ids.push_back(fmt::format("m{:04}", i));
    ASSERT_TRUE(conn().execute_with(
        "INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?, ?, 'user', 'x', ?)", ids.back(),
        session_, i));
  }
  ASSERT_TRUE(conn().execute("COMMIT"));
  ASSERT_TRUE(insert_message_row(conn(), message("keep", "k", 5000)));
  ASSERT_TRUE(delete_messages_by_ids(conn(), std::vector<std::string>{}));
  ASSERT_TRUE(delete_messages_by_ids(conn(), ids));
  EXPECT_EQ(ids_of(list_session_messages(conn(), session_)), std::vector<std::string>{"keep"});
}

TEST(SessionTouchThrottle, AdmitsOncePerIntervalPerSession) {
  SessionTouchThrottle throttle;
  EXPECT_TRUE(throttle.admit("s", 1000));
  EXPECT_FALSE(throttle.admit("s", 1200));
  EXPECT_TRUE(throttle.admit("t", 1200));
  EXPECT_FALSE(throttle.admit("s", 1000 + kSessionTouchIntervalMs - 1));
  EXPECT_TRUE(throttle.admit("s", 2600));
  EXPECT_FALSE(throttle.admit("s", 2700));
}

}  // namespace messages_repo_test
}  // namespace hadrel::repos
