#include <fmt/format.h>
#include <gtest/gtest.h>

#include <hadrel_core/legacy_history_source.hpp>
#include <hadrel_core/session_groups.hpp>
#include <hadrel_repos/settings_values.hpp>

#include "core_test_store.hpp"

namespace hadrel::core {
namespace session_groups_test {

class SessionGroupsTest : public core_test_store::CoreStateStore {
 protected:
  void exec(const std::string& sql) { ASSERT_TRUE(conn().execute(sql)) << sql; }
  // `group` and `color` are SQL literals ("NULL" or quoted text).
  void add_session(const std::string& id, const std::string& group, const std::string& color = "NULL",
                   const std::string& channel = "NULL") {
    exec(fmt::format(
        "INSERT INTO sessions (id, title, created_at, updated_at, group_name, group_color, channel_kind) "
        "VALUES ('{}', 't', 1, 1, {}, {}, {})",
        id, group, color, channel));
  }
  void add_pref(const std::string& name, const std::string& color, int order) {
    exec(fmt::format("INSERT INTO session_group_prefs (name, color, sort_order, updated_at) VALUES ('{}', {}, {}, 1)",
                     name, color, order));
  }
  std::string column(const std::string& sql) {
    auto row = conn().query_row(sql);
    if (!row || !*row) return "<none>";
    const db::DbValue& value = (**row).values().at(0);
    return value.is_null()                            ? "<null>"
           : value.kind() == db::DbValueKind::Integer ? std::to_string(value.as_integer())
                                                      : value.as_text();
  }
  std::string group_of(const std::string& id) {
    return column(fmt::format("SELECT group_name FROM sessions WHERE id = '{}'", id));
  }
  std::string color_of(const std::string& id) {
    return column(fmt::format("SELECT group_color FROM sessions WHERE id = '{}'", id));
  }
  std::string pref(const std::string& name, const std::string& field) {
    return column(fmt::format("SELECT {} FROM session_group_prefs WHERE name = '{}'", field, name));
  }
  std::vector<SessionGroup> groups() {
    auto listed = list_session_groups(state_);
    EXPECT_TRUE(listed) << listed.error();
    return listed ? *listed : std::vector<SessionGroup>{};
  }

};

TEST_F(SessionGroupsTest, ListMergesSessionColoursCountsAndCreatesPreferenceRows) {
  add_session("s1", "'A'");
  add_session("s2", "'A'", "'#f00'");
  exec("UPDATE sessions SET archived = 1 WHERE id = 's2'");
  add_session("s3", "'B'");
  add_session("s4", "'  '");
  add_session("c1", "'A'", "'#0f0'", "'wechat'");
  add_session("c2", "'C'", "NULL", "'wechat'");

  const auto listed = groups();
  ASSERT_EQ(listed.size(), 2u);
  const auto a = std::find_if(listed.begin(), listed.end(), [](const auto& g) { return g.name == "A"; });
  ASSERT_NE(a, listed.end());
  EXPECT_EQ(a->color, "#f00");
  EXPECT_EQ(a->session_count, 2);  // archived counted, channel session not
  EXPECT_EQ(pref("A", "color"), "#f00");
  EXPECT_EQ(pref("B", "color"), "<null>");
  EXPECT_EQ(pref("C", "name"), "<none>");
  // New preference rows go to the end of the order, one after another.
  EXPECT_EQ(std::set<std::string>({pref("A", "sort_order"), pref("B", "sort_order")}),
            std::set<std::string>({"0", "1"}));
}

TEST_F(SessionGroupsTest, ListFollowsPreferenceOrderAndKeepsEmptyGroups) {
  add_pref("Old", "'#abc'", 0);
  add_pref("Zed", "NULL", 5);
  add_pref("Mid", "NULL", 5);
  add_session("s1", "'Zed'", "'#123'");
  add_session("s2", "'New'");

  const auto listed = groups();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0], (SessionGroup{"Old", "#abc", 0, 0}));
  EXPECT_EQ(listed[1], (SessionGroup{"Mid", std::nullopt, 5, 0}));
  // The preference row took the sessions' colour when the list ensured it.
  EXPECT_EQ(listed[2], (SessionGroup{"Zed", "#123", 5, 1}));
  EXPECT_EQ(listed[3], (SessionGroup{"New", std::nullopt, 6, 1}));
}

TEST_F(SessionGroupsTest, RenameMovesSessionsAndPreferenceRow) {
  add_session("s1", "'A'", "'#f00'");
  add_session("s2", "'A'");
  add_session("c1", "'A'", "NULL", "'wechat'");
  add_pref("A", "'#00f'", 3);

  auto moved = rename_session_group(state_, " A ", "B", std::nullopt);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, 2u);
  EXPECT_EQ(group_of("s1"), "B");
  EXPECT_EQ(color_of("s1"), "#f00");
  EXPECT_EQ(color_of("s2"), "<null>");
  EXPECT_EQ(group_of("c1"), "A");
  EXPECT_EQ(pref("A", "name"), "<none>");
  EXPECT_EQ(pref("B", "color"), "#00f");
  EXPECT_EQ(pref("B", "sort_order"), "3");

  // Same name with a colour: the sessions are recoloured, the row is not.
  auto recoloured = rename_session_group(state_, "B", "B", std::string_view("#0f0"));
  ASSERT_TRUE(recoloured) << recoloured.error();
  EXPECT_EQ(*recoloured, 2u);
  EXPECT_EQ(color_of("s2"), "#0f0");
  EXPECT_EQ(pref("B", "color"), "#00f");

  // A group without a preference row gets one under its new name.
  add_session("s3", "'X'");
  ASSERT_TRUE(rename_session_group(state_, "X", "Y", std::string_view("#111")));
  EXPECT_EQ(pref("Y", "color"), "#111");
  EXPECT_EQ(color_of("s3"), "#111");
}

TEST_F(SessionGroupsTest, RenameIntoExistingPreferenceMovesSessionsThenFails) {
  add_session("s1", "'A'");
  add_pref("A", "NULL", 0);
  add_pref("B", "NULL", 1);
  auto moved = rename_session_group(state_, "A", "B", std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().find("UNIQUE"), std::string::npos) << moved.error();
  EXPECT_EQ(group_of("s1"), "B");
}

TEST_F(SessionGroupsTest, RenameRefusesBlankNames) {
  add_session("s1", "'A'");
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{" ", "B"}, {"A", "\t"}}) {
    auto moved = rename_session_group(state_, from, to, std::nullopt);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "invalid parameter: 分组名不能为空");
  }
  EXPECT_EQ(group_of("s1"), "A");
}

TEST_F(SessionGroupsTest, DissolveUngroupsChannelFreeSessionsAndDropsPreference) {
  add_session("s1", "'A'", "'#f00'");
  add_session("c1", "'A'", "NULL", "'wechat'");
  add_pref("A", "NULL", 0);
  auto blank = dissolve_session_group(state_, "  ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, 0u);

  auto ungrouped = dissolve_session_group(state_, " A ");
  ASSERT_TRUE(ungrouped) << ungrouped.error();
  EXPECT_EQ(*ungrouped, 1u);
  EXPECT_EQ(group_of("s1"), "<null>");
  EXPECT_EQ(color_of("s1"), "<null>");
  EXPECT_EQ(group_of("c1"), "A");
  EXPECT_EQ(pref("A", "name"), "<none>");
}

TEST_F(SessionGroupsTest, ReorderCountsBlankPositionsAndCreatesRows) {
  add_pref("A", "'#f00'", 7);
  add_pref("C", "NULL", 9);
  ASSERT_TRUE(reorder_session_groups(state_, {"B", " ", " A "}));
  EXPECT_EQ(pref("B", "sort_order"), "0");
  EXPECT_EQ(pref("A", "sort_order"), "2");
  EXPECT_EQ(pref("A", "color"), "#f00");
  EXPECT_EQ(pref("C", "sort_order"), "9");
  EXPECT_TRUE(reorder_session_groups(state_, {}));
}

TEST_F(SessionGroupsTest, ListsSessionsWithLegacyOrigins) {
  add_session("s1", "NULL");
  add_session("s2", "NULL");
  LedgerEntry entry{"o1", "s2", "conversation", 1, 1, "h", 0, std::nullopt};
  ASSERT_TRUE(repos::put_setting_value(conn(), "legacy-history-source:o1", ledger_entry_compact_json(entry)));
  auto sessions = list_sessions_with_origins(state_);
  ASSERT_TRUE(sessions) << sessions.error();
  ASSERT_EQ(sessions->size(), 2u);
  for (const auto& session : *sessions) {
    EXPECT_EQ(session.origin_id, session.id == "s2" ? std::optional<std::string>("o1") : std::nullopt);
  }
}

TEST_F(SessionGroupsTest, CreatesConversationSession) {
  auto created = create_conversation_session(state_, std::string_view("Chat"), std::nullopt);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->interaction_mode, "conversation");
  EXPECT_EQ(created->title, "Chat");
  EXPECT_EQ(column("SELECT interaction_mode FROM sessions WHERE id = '" + created->id + "'"), "conversation");
}

}  // namespace session_groups_test
}  // namespace hadrel::core
