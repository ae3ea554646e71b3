// The sidebar's session groups and a session's to-do list, driven through
// `command.invoke` over the real binary's pipes.
#include "core_fixture.hpp"

namespace tolvane::e2e {
namespace session_groups_test_detail {

class SessionGroups : public CoreTest {
 protected:
  void SetUp() override { start(); }
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args) {
    const nlohmann::json frame{{"jsonrpc", "2.0"},
                               {"id", ++next_id_},
                               {"method", "command.invoke"},
                               {"params", {{"command", command}, {"args", args}}}};
    return call(frame.dump());
  }
  std::string grouped_session(const std::string& group) {
    const auto created = invoke("create_session", nlohmann::json::object());
    const std::string id = created["result"]["id"];
    const auto updated = invoke("update_session_meta", {{"sessionId", id}, {"groupName", group}});
    EXPECT_EQ(updated["result"]["groupName"], group) << updated.dump();
    return id;
  }
  int next_id_ = 0;
};

TEST_F(SessionGroups, ListRenameReorderDissolve) {
  grouped_session("Work");
  grouped_session("Work");
  grouped_session("Home");

  const auto listed = invoke("list_session_groups", nlohmann::json::object());
  ASSERT_TRUE(listed["result"].is_array()) << listed.dump();
  ASSERT_EQ(listed["result"].size(), 2u);

  const auto renamed = invoke("rename_session_group", {{"from", "Work"}, {"to", "Office"}, {"color", "#f00"}});
  EXPECT_EQ(renamed["result"], (nlohmann::json{{"updated", 2}})) << renamed.dump();

  const auto reordered = invoke("reorder_session_groups", {{"names", {"Home", "Office"}}});
  EXPECT_EQ(reordered["result"], (nlohmann::json{{"ok", true}})) << reordered.dump();

  const auto ordered = invoke("list_session_groups", nlohmann::json::object());
  EXPECT_EQ(ordered["result"],
            nlohmann::json::parse(R"([{"name":"Home","sortOrder":0,"sessionCount":1},)"
                                  R"({"name":"Office","color":"#f00","sortOrder":1,"sessionCount":2}])"));

  const auto dissolved = invoke("dissolve_session_group", {{"name", " Office "}});
  EXPECT_EQ(dissolved["result"], (nlohmann::json{{"updated", 2}})) << dissolved.dump();

  const auto missing = invoke("rename_session_group", {{"to", "X"}});
  EXPECT_EQ(missing["error"]["code"], -32603);
  EXPECT_EQ(missing["error"]["message"], "from required");
}

TEST_F(SessionGroups, TodosOfANewSessionAreEmpty) {
  const auto created = invoke("create_session", nlohmann::json::object());
  const std::string id = created["result"]["id"];
  const auto todos = invoke("get_session_todos", {{"sessionId", id}});
  EXPECT_EQ(todos["result"], nlohmann::json::array()) << todos.dump();
  const auto missing = invoke("get_session_todos", nlohmann::json::object());
  EXPECT_EQ(missing["error"]["message"], "sessionId required");
}

}  // namespace session_groups_test_detail
}  // namespace tolvane::e2e
