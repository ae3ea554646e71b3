#include <fmt/format.h>
#include <gtest/gtest.h>

#include <hadrel_core/legacy_history_source.hpp>
#include <hadrel_core/session_meta.hpp>
#include <hadrel_repos/settings_values.hpp>

#include "core_test_store.hpp"

namespace hadrel::core {
namespace session_meta_test {

const std::string kHidden = "<hadrel_internal_context source=\"x\">\nctx\n</hadrel_internal_context>";

class SessionMetaTest : public core_test_store::CoreStateStore {
 protected:
  void exec(const std::string& sql) { ASSERT_TRUE(conn().execute(sql)) << sql; }
  std::string column(const std::string& sql) {
    auto row = conn().query_row(sql);
    EXPECT_TRUE(row && *row) << sql;
    if (!row || !*row) return {};
    const db::DbValue& value = (**row).values().at(0);
    return value.is_null()                            ? "<null>"
           : value.kind() == db::DbValueKind::Integer ? std::to_string(value.as_integer())
                                                      : value.as_text();
  }
  // Messages m0001.. with created_at = index, assistant text or hidden.
  void add_messages(const std::string& session, int first, int last, const std::string& content) {
    exec(
        fmt::format("WITH RECURSIVE n(i) AS (SELECT {0} UNION ALL SELECT i + 1 FROM n WHERE i < {1}) "
                    "INSERT INTO messages (id, session_id, role, content, created_at) "
                    "SELECT printf('m%06d', i), '{2}', 'assistant', '{3}', i FROM n",
                    first, last, session, content));
  }
  std::vector<std::string> ids(const std::vector<repos::MessageRecord>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.id);
    return out;
  }
};

TEST_F(SessionMetaTest, CreatesWorkSessionWithPendingTitle) {
  auto created = create_work_session(state_, std::nullopt, std::string_view("  "));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->interaction_mode, "work");
  EXPECT_EQ(created->title, "新任务");
  EXPECT_FALSE(created->work_dir);
  EXPECT_EQ(column("SELECT auto_title_status FROM sessions WHERE id = '" + created->id + "'"), "pending");
  auto titled = create_work_session(state_, std::string_view("T"), std::string_view("/w"));
  ASSERT_TRUE(titled);
  EXPECT_EQ(titled->title, "T");
  EXPECT_EQ(titled->work_dir, "/w");
}

TEST_F(SessionMetaTest, TitleLocksAndUnlockKeepsAutoTitleStatus) {
  auto session = create_work_session(state_, std::nullopt, std::nullopt).value();
  SessionMetaUpdate rename;
  rename.title = "Mine";
  auto renamed = update_session_meta(state_, session.id, rename);
  ASSERT_TRUE(renamed && *renamed);
  EXPECT_EQ((*renamed)->title, "Mine");
  EXPECT_TRUE((*renamed)->title_locked);
  EXPECT_EQ(column("SELECT auto_title_status FROM sessions WHERE id = '" + session.id + "'"), "completed");

  exec("UPDATE sessions SET auto_title_status = 'failed' WHERE id = '" + session.id + "'");
  SessionMetaUpdate unlock;
  unlock.title_locked = false;
  auto unlocked = update_session_meta(state_, session.id, unlock);
  ASSERT_TRUE(unlocked && *unlocked);
  EXPECT_FALSE((*unlocked)->title_locked);
  EXPECT_EQ(column("SELECT auto_title_status FROM sessions WHERE id = '" + session.id + "'"), "failed");
}

TEST_F(SessionMetaTest, FieldsGroupPreferenceAndOrigin) {
  auto session = create_work_session(state_, std::nullopt, std::nullopt).value();
  LedgerEntry entry{"o1", session.id, "work", 1, 1, "h", 0, std::nullopt};
  ASSERT_TRUE(repos::put_setting_value(conn(), "legacy-history-source:o1", ledger_entry_compact_json(entry)));
  SessionMetaUpdate update;
  update.fields.pinned = true;
  update.fields.group_name = std::optional<std::string>("  Work ");
  update.fields.group_color = std::optional<std::string>("#f00");
  update.fields.channel_kind = std::optional<std::string>("im");
  auto changed = update_session_meta(state_, session.id, update);
  ASSERT_TRUE(changed && *changed) << (changed ? "" : changed.error());
  EXPECT_TRUE((*changed)->pinned);
  EXPECT_EQ((*changed)->group_name, "  Work ");
  EXPECT_EQ((*changed)->channel_kind, "im");
  EXPECT_EQ((*changed)->origin_id, "o1");
  EXPECT_EQ(column("SELECT color FROM session_group_prefs WHERE name = 'Work'"), "#f00");

  SessionMetaUpdate clear_group;
  clear_group.fields.group_name = std::optional<std::string>();
  auto cleared = update_session_meta(state_, session.id, clear_group);
  ASSERT_TRUE(cleared && *cleared);
  EXPECT_FALSE((*cleared)->group_name);
}

TEST_F(SessionMetaTest, UnknownSessionAnswersNone) {
  SessionMetaUpdate update;
  update.fields.pinned = true;
  auto changed = update_session_meta(state_, "missing", update);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
}

TEST_F(SessionMetaTest, WorkDirChangeIsRefusedWhileARunIsActive) {
  auto session = create_work_session(state_, std::nullopt, std::string_view("/old")).value();
  exec(
      "INSERT INTO agent_runs (run_id, session_id, source, status, mode, created_at, updated_at) "
      "VALUES ('r1', '" +
      session.id + "', 'local', 'running', 'work', 1, 1)");
  SessionMetaUpdate pin;
  pin.fields.pinned = true;
  auto pinned = update_session_meta(state_, session.id, pin);
  ASSERT_TRUE(pinned && *pinned);
  EXPECT_TRUE((*pinned)->pinned);

  SessionMetaUpdate move;
  move.title = "not applied";
  move.work_dir = std::optional<std::string>("/new");
  auto refused = update_session_meta(state_, session.id, move);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "会话仍有进行中的任务，无法修改工作目录（session-has-active-run）");
  EXPECT_EQ(column("SELECT work_dir FROM sessions WHERE id = '" + session.id + "'"), "/old");
  EXPECT_NE(column("SELECT title FROM sessions WHERE id = '" + session.id + "'"), "not applied");

  exec("UPDATE agent_runs SET status = 'succeeded'");
  auto moved = update_session_meta(state_, session.id, move);
  ASSERT_TRUE(moved && *moved) << (moved ? "" : moved.error());
  EXPECT_EQ((*moved)->work_dir, "/new");
  SessionMetaUpdate clear;
  clear.work_dir = std::optional<std::string>();
  auto cleared = update_session_meta(state_, session.id, clear);
  ASSERT_TRUE(cleared && *cleared);
  EXPECT_FALSE((*cleared)->work_dir);
  // The guard was released: a destructive hold is available again.
  auto again = acquire_session_exclusive_guard(state_, session.id, "删除");
  ASSERT_TRUE(again);
  release_session_exclusive_guard(*again);
}

TEST_F(SessionMetaTest, WholeHistoryKeepsVisibleMessagesOldestFirst) {
  auto session = create_work_session(state_, std::nullopt, std::nullopt).value();
  add_messages(session.id, 1, 3, "shown");
  exec("UPDATE messages SET content = '" + kHidden + "' WHERE id = 'm000002'");
  auto all = get_session_messages(state_, session.id, std::nullopt);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"m000001", "m000003"}));
}

TEST_F(SessionMetaTest, PagesSkipHiddenMessagesAndFollowTheCursor) {
  auto session = create_work_session(state_, std::nullopt, std::nullopt).value();
  add_messages(session.id, 1, 450, "shown");
  exec("UPDATE messages SET content = '" + kHidden + "' WHERE created_at > 5");  // only five visible, the oldest

  auto page = get_session_messages(state_, session.id, MessagePageRequest{3, std::nullopt});
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(ids(*page), (std::vector<std::string>{"m000003", "m000004", "m000005"}));

  auto before =
      get_session_messages(state_, session.id, MessagePageRequest{10, repos::MessagePageCursor{3, "m000003"}});
  ASSERT_TRUE(before);
  EXPECT_EQ(ids(*before), (std::vector<std::string>{"m000001", "m000002"}));

  auto zero = get_session_messages(state_, session.id, MessagePageRequest{0, std::nullopt});
  ASSERT_TRUE(zero);
  EXPECT_EQ(ids(*zero), (std::vector<std::string>{"m000005"}));

  auto big = get_session_messages(state_, session.id, MessagePageRequest{5000, std::nullopt});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 5u);
}

TEST_F(SessionMetaTest, PagedReadGivesUpAfterTheScanLimit) {
  auto session = create_work_session(state_, std::nullopt, std::nullopt).value();
  add_messages(session.id, 1, 10, "shown");
  add_messages(session.id, 11, 50'010, "");  // empty assistant replies are hidden
  auto page = get_session_messages(state_, session.id, MessagePageRequest{1, std::nullopt});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), "history-visible-scan-limit");
  // Fewer hidden messages than the limit: the page reaches the visible ones.
  exec("DELETE FROM messages WHERE created_at > 40000");
  auto found = get_session_messages(state_, session.id, MessagePageRequest{2, std::nullopt});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(ids(*found), (std::vector<std::string>{"m000009", "m000010"}));
}

TEST_F(SessionMetaTest, SearchTrimsAndTreatsWildcardsLiterally) {
  auto a = create_work_session(state_, std::string_view("100% done"), std::nullopt).value();
  create_work_session(state_, std::string_view("1000 done"), std::nullopt).value();
  auto blank = search_sessions(state_, "  \t ");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  auto found = search_sessions(state_, " 0% ");
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().id, a.id);
  EXPECT_EQ(found->front().match_kind, "title");
}

}  // namespace session_meta_test
}  // namespace hadrel::core
