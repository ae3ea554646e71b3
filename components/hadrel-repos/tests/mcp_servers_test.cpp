#include <hadrel_repos/mcp_servers.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace mcp_servers_test {

class McpServers : public repos_test_store::MigratedStore {
 protected:
  void insert(std::string_view id, std::string_view name, std::optional<std::string> description,
              std::string_view args, std::string_view env, std::int64_t auto_start) {
    auto done = conn().execute_with(
        "INSERT INTO mcp_servers (id, name, description, command, args, env, auto_start) VALUES (?, ?, ?, ?, ?, ?, ?)",
        id, name, description, "npx", args, env, auto_start);
    ASSERT_TRUE(done) << done.error().text();
  }
};

TEST_F(McpServers, ReadsAllColumns) {
  insert("s1", "files", std::string("File access"), R"(["-y","server"])", R"({"TOKEN":"t","HOME":"/h"})", 1);
  auto found = get_mcp_server(conn(), "s1");
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(*found);
  const McpServerRecord expected{"s1", "files", "File access", "npx", {"-y", "server"},
                                 {{"HOME", "/h"}, {"TOKEN", "t"}}, true};
  EXPECT_EQ(**found, expected);
}

TEST_F(McpServers, UnknownIdIsAbsent) {
  auto found = get_mcp_server(conn(), "missing");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_FALSE(*found);
}

TEST_F(McpServers, TolerantColumnsFallBackToEmpty) {
  struct Case {
    std::string args;
    std::string env;
    std::vector<std::string> want_args;
    std::map<std::string, std::string> want_env;
  };
  const std::vector<Case> cases = {
      {"not json", "[\"a\"]", {}, {}},
      {"", "", {}, {}},
      {"[1,2]", R"({"A":1})", {}, {}},
      {R"({"a":"b"})", R"({"A":"x","B":null})", {}, {}},
      {R"(["x"])", R"({"A":"x"})", {"x"}, {{"A", "x"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = fmt::format("s{}", n++);
    insert(id, "n", std::nullopt, c.args, c.env, 0);
    auto found = get_mcp_server(conn(), id);
    ASSERT_TRUE(found && *found) << c.args;
    EXPECT_EQ((*found)->args, c.want_args) << c.args;
    EXPECT_EQ((*found)->env, c.want_env) << c.env;
    EXPECT_EQ((*found)->description, "");
  }
}

TEST_F(McpServers, AutoStartIsTrueOnlyForOne) {
  const std::vector<std::pair<std::int64_t, bool>> cases = {{0, false}, {1, true}, {2, false}, {-1, false}};
  for (const auto& [stored, want] : cases) {
    const std::string id = fmt::format("a{}", stored);
    insert(id, "n", std::nullopt, "[]", "{}", stored);
    auto found = get_mcp_server(conn(), id);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->auto_start, want) << stored;
  }
}

TEST_F(McpServers, ListsInInsertionOrder) {
  insert("z-id", "zeta", std::nullopt, "[]", "{}", 1);
  insert("a-id", "alpha", std::nullopt, "[]", "{}", 1);
  insert("m-id", "mu", std::nullopt, "[]", "{}", 1);
  auto list = list_mcp_server_records(conn());
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> names;
  for (const auto& record : *list) names.push_back(record.name);
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "mu"}));
}

TEST_F(McpServers, EmptyTableListsNothing) {
  auto list = list_mcp_server_records(conn());
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(list->empty());
}

db::DbRow mcp_row(db::DbValue command, db::DbValue auto_start) {
  return db::DbRow({db::DbValue::text("id"), db::DbValue::text("n"), db::DbValue::null(), std::move(command),
                    db::DbValue::text("[]"), db::DbValue::text("{}"), std::move(auto_start)},
                   db::DbColumnNames::make({"id", "name", "description", "command", "args", "env", "auto_start"}));
}

TEST(McpServerRowDecoding, StrictColumnsFail) {
  auto null_command = decode_mcp_server_row(mcp_row(db::DbValue::null(), db::DbValue::integer(1)));
  ASSERT_FALSE(null_command);
  EXPECT_EQ(null_command.error().text(), "unexpected NULL for String");
  auto null_auto_start = decode_mcp_server_row(mcp_row(db::DbValue::text("c"), db::DbValue::null()));
  ASSERT_FALSE(null_auto_start);
  EXPECT_EQ(null_auto_start.error().text(), "unexpected NULL for i64");
  auto ok = decode_mcp_server_row(mcp_row(db::DbValue::text("c"), db::DbValue::integer(1)));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->description, "");
}

TEST(McpServerRowDecoding, MissingColumnFails) {
  const db::DbRow row({db::DbValue::text("id")}, db::DbColumnNames::make({"id"}));
  auto decoded = decode_mcp_server_row(row);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text(), "no such column: description");
}

TEST(McpServerRowDecoding, JsonColumnsAreReadBeforeTheIdentity) {
  // args and env come before id in the reading order, so a NULL args wins
  // over a missing id.
  const db::DbRow row({db::DbValue::null(), db::DbValue::null(), db::DbValue::text("{}")},
                      db::DbColumnNames::make({"description", "args", "env"}));
  auto decoded = decode_mcp_server_row(row);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text(), "unexpected NULL for String");
  const db::DbRow null_env({db::DbValue::null(), db::DbValue::text("[]"), db::DbValue::null()},
                           db::DbColumnNames::make({"description", "args", "env"}));
  auto env_first = decode_mcp_server_row(null_env);
  ASSERT_FALSE(env_first);
  EXPECT_EQ(env_first.error().text(), "unexpected NULL for String");
}

TEST_F(McpServers, FirstUndecodableRowFailsTheList) {
  insert("ok", "n", std::nullopt, "[]", "{}", 1);
  ASSERT_TRUE(conn().execute("INSERT INTO mcp_servers (id, name, command, auto_start) VALUES ('bad', 'b', 'c', 'x')"));
  auto list = list_mcp_server_records(conn());
  EXPECT_FALSE(list);
}

}  // namespace mcp_servers_test
}  // namespace hadrel::repos
