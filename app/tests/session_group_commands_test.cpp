#include <hadrel_lib/host/product_dispatch/sessions_commands.hpp>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <hadrel_core/core_state.hpp>
#include <hadrel_core/legacy_history_source.hpp>
#include <hadrel_repos/session_side_records.hpp>
#include <hadrel_repos/settings_values.hpp>

#include "session_commands_store.hpp"

namespace hadrel::app::product_dispatch {
namespace session_group_commands_test {

class SessionGroupCommands : public session_commands_store::SessionCommandStore {
protected:
  void add_session(const std::string &id, const std::string &group = "NULL",
                   std::int64_t updated_at = 1) {
    exec(fmt::format("INSERT INTO sessions (id, title, created_at, updated_at, "
                     "group_name) VALUES ('{}', 't', 1, {}, {})",
                     id, updated_at, group));
  }
  std::string sort_order(const std::string &name) {
    auto row = conn().query_row(fmt::format(
        "SELECT sort_order FROM session_group_prefs WHERE name = '{}'", name));
    if (!row || !*row)
      return "<none>";
    return std::to_string((**row).values().at(0).as_integer());
  }

};

TEST_F(SessionGroupCommands, ListSessionsCarriesLegacyOrigins) {
  add_session("a", "NULL", 5);
  add_session("b", "NULL", 9);
  core::LedgerEntry entry{"o1",   "a", "conversation", 1, 1,
                          "hash", 0,   std::nullopt};
  ASSERT_TRUE(repos::put_setting_value(conn(), "legacy-history-source:o1",
                                       core::ledger_entry_compact_json(entry)));
  auto answer = run("list_sessions");
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->size(), 2u);
  EXPECT_EQ((*answer)[0]["id"], "b");
  EXPECT_FALSE((*answer)[0].contains("originId"));
  EXPECT_EQ((*answer)[1]["originId"], "o1");
}

TEST_F(SessionGroupCommands, TodosNeedSessionIdAndAnswerStoredForm) {
  add_session("s");
  for (const auto &args :
       {nlohmann::json::object(), nlohmann::json{{"sessionId", "  "}}}) {
    auto missing = run("get_session_todos", args);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "sessionId required");
  }
  auto empty = run("get_session_todos", {{"sessionId", "s"}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, nlohmann::json::array());

  ASSERT_TRUE(repos::put_session_todos(
      conn(), "s",
      {repos::TodoItem{"t1", "write", "pending", "file", "md"},
       repos::TodoItem{"t2", "check", "completed", std::nullopt,
                       std::nullopt}}));
  auto todos = run("get_session_todos", {{"sessionId", " s "}});
  ASSERT_TRUE(todos) << todos.error();
  EXPECT_EQ(*todos, nlohmann::json::parse(
                        R"([{"id":"t1","text":"write","status":"pending",)"
                        R"("kind":"file","wantedExt":"md"},)"
                        R"({"id":"t2","text":"check","status":"completed"}])"));
}

TEST_F(SessionGroupCommands, GroupLifecycle) {
  add_session("s1", "'A'");
  add_session("s2", "'A'");
  add_session("s3", "'B'");
  exec("UPDATE sessions SET group_color = '#f00' WHERE id = 's3'");

  auto listed = run("list_session_groups");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  for (const auto &group : *listed) {
    if (group["name"] == "A") {
      EXPECT_EQ(group, (nlohmann::json{{"name", "A"},
                                       {"sortOrder", group["sortOrder"]},
                                       {"sessionCount", 2}}));
    } else {
      EXPECT_EQ(group["color"], "#f00");
      EXPECT_EQ(group["sessionCount"], 1);
    }
  }

  auto renamed = run("rename_session_group",
                     {{"from", " A "}, {"to", "C"}, {"color", " #0f0 "}});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(*renamed, (nlohmann::json{{"updated", 2}}));
  EXPECT_TRUE((*renamed)["updated"].is_number_unsigned());

  auto dissolved = run("dissolve_session_group", {{"name", "C"}});
  ASSERT_TRUE(dissolved) << dissolved.error();
  EXPECT_EQ(*dissolved, (nlohmann::json{{"updated", 2}}));
  EXPECT_EQ(sort_order("C"), "<none>");

  auto after = run("list_session_groups");
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0]["name"], "B");
}

TEST_F(SessionGroupCommands, GroupCommandsRequireTheirArguments) {
  const std::vector<std::tuple<std::string, nlohmann::json, std::string>>
      cases = {
          {"rename_session_group", {{"to", "B"}}, "from required"},
          {"rename_session_group", {{"from", "A"}, {"to", " "}}, "to required"},
          {"dissolve_session_group", nlohmann::json::object(), "name required"},
          {"dissolve_session_group", {{"name", 3}}, "name required"},
      };
  for (const auto &[command, args, failure] : cases) {
    auto answer = run(command, args);
    ASSERT_FALSE(answer) << command << " " << args.dump();
    EXPECT_EQ(answer.error(), failure);
  }
}

TEST_F(SessionGroupCommands, ReorderTakesStringElementsOnly) {
  auto mixed =
      run("reorder_session_groups", {{"names", {"B", 7, "A", nullptr}}});
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(*mixed, (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(sort_order("B"), "0");
  EXPECT_EQ(sort_order("A"), "1");

  for (const auto &args : {nlohmann::json::object(),
                           nlohmann::json{{"names", "A"}},
                           nlohmann::json::array()}) {
    auto answer = run("reorder_session_groups", args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (nlohmann::json{{"ok", true}}));
  }
  EXPECT_EQ(sort_order("A"), "1");
}

} // namespace session_group_commands_test
} // namespace hadrel::app::product_dispatch
