#include <hadrel_repos/permission_rules.hpp>

#include <string>
#include <vector>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace permission_rules_test {

class PermissionRules : public repos_test_store::MigratedStore {
 protected:
  std::optional<std::string> action(std::string_view tool, std::string_view scope = "") {
    auto found = find_permission_action(conn(), tool, scope);
    EXPECT_TRUE(found) << found.error().text();
    return found ? *found : std::nullopt;
  }
  void save(std::string_view key, std::string_view act) {
    auto saved = save_permission_rule(conn(), key, act);
    ASSERT_TRUE(saved) << saved.error().text();
  }
};

TEST_F(PermissionRules, NoRulesGiveNoAction) { EXPECT_EQ(action("shell"), std::nullopt); }

TEST_F(PermissionRules, NewestMatchingRuleDecides) {
  save("*", "deny");
  save("shell", "allow");
  EXPECT_EQ(action("shell"), "allow");
  EXPECT_EQ(action("browser"), "deny");
  save("*", "deny");
  EXPECT_EQ(action("shell"), "deny");
}

TEST_F(PermissionRules, ResavingAKeyKeepsItsIdAndOneRow) {
  save("shell", "allow");
  auto first = conn().query_row("SELECT id, created_at FROM permission_rules WHERE tool = 'shell'");
  ASSERT_TRUE(first && *first);
  save("shell", "deny");
  auto rows = conn().query_rows("SELECT id, action, created_at FROM permission_rules");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].get_string(0).value(), (*first)->get_string(0).value());
  EXPECT_EQ((*rows)[0].get_string(0).value().size(), 8u);
  EXPECT_EQ((*rows)[0].get_string(1).value(), "deny");
  EXPECT_GT((*rows)[0].get_i64(2).value(), (*first)->get_i64(1).value());
  EXPECT_EQ(action("shell"), "deny");
}

TEST_F(PermissionRules, ScopedRuleAppliesOnlyInItsScope) {
  auto saved = save_scoped_permission_rule(conn(), "Proj", "fs_*", "allow");
  ASSERT_TRUE(saved);
  EXPECT_EQ(action("fs_write", "Proj"), "allow");
  EXPECT_EQ(action("fs_write", "proj"), std::nullopt);
  EXPECT_EQ(action("fs_write", "Proj2"), std::nullopt);
  EXPECT_EQ(action("fs_write", ""), std::nullopt);
  EXPECT_EQ(action("shell", "Proj"), std::nullopt);
  auto key = conn().query_row("SELECT tool FROM permission_rules");
  ASSERT_TRUE(key && *key);
  EXPECT_EQ((*key)->get_string(0).value(), "@s/Proj/fs_*");
}

TEST_F(PermissionRules, ScopedAndPlainRulesCompeteByAge) {
  ASSERT_TRUE(save_scoped_permission_rule(conn(), "S", "shell", "allow"));
  save("shell", "deny");
  EXPECT_EQ(action("shell", "S"), "deny");
  ASSERT_TRUE(save_scoped_permission_rule(conn(), "S", "shell", "allow"));
  EXPECT_EQ(action("shell", "S"), "allow");
  EXPECT_EQ(action("shell", "T"), "deny");
}

TEST_F(PermissionRules, EmptyScopeKeyIsPlain) {
  ASSERT_TRUE(save_scoped_permission_rule(conn(), "", "shell", "deny"));
  EXPECT_EQ(action("shell", ""), std::nullopt);
  EXPECT_EQ(action("@s//shell", ""), "deny");
  EXPECT_EQ(action("@s//shell", "x"), "deny");
}

TEST_F(PermissionRules, ScopedPatternKeepsItsSlashes) {
  ASSERT_TRUE(save_scoped_permission_rule(conn(), "S", "mcp/server/*", "allow"));
  EXPECT_EQ(action("mcp/server/read", "S"), "allow");
  EXPECT_EQ(action("read", "S"), std::nullopt);
}

TEST_F(PermissionRules, UnreadableRowsAreSkipped) {
  save("shell", "allow");
  ASSERT_TRUE(conn().execute(
      "INSERT INTO permission_rules (id, tool, action, created_at) VALUES ('bad00001', X'FF', 'deny', 9999999999999)"));
  ASSERT_TRUE(conn().execute(
      "INSERT INTO permission_rules (id, tool, action, created_at) VALUES ('bad00002', '*', X'FE', 9999999999999)"));
  EXPECT_EQ(action("shell"), "allow");
}

TEST(PermissionRuleKeys, SplitIntoScopeAndPattern) {
  struct Case {
    const char* key;
    std::optional<std::string> scope;
    const char* pattern;
  };
  const std::vector<Case> cases = {
      {"shell", std::nullopt, "shell"},
      {"@s/S/shell", "S", "shell"},
      {"@s/S/a/b/*", "S", "a/b/*"},
      {"@s//shell", std::nullopt, "@s//shell"},
      {"@s/S/", std::nullopt, "@s/S/"},
      {"@s/S", std::nullopt, "@s/S"},
      {"@s/", std::nullopt, "@s/"},
      {"@S/S/shell", std::nullopt, "@S/S/shell"},
      {"x@s/S/shell", std::nullopt, "x@s/S/shell"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_permission_rule_key(c.key), (PermissionRuleKey{c.scope, c.pattern})) << c.key;
  }
}

TEST(PermissionPatterns, MatchNamesByStars) {
  struct Case {
    const char* name;
    const char* pattern;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"shell", "shell", true},
      {"shell", "Shell", false},
      {"shell", "shel", false},
      {"", "", true},
      {"", "*", true},
      {"anything", "*", true},
      {"", "**", true},
      {"fs_read", "fs_*", true},
      {"fs_", "fs_*", true},
      {"f", "fs_*", false},
      {"mcp_read", "*_read", true},
      {"read", "*_read", false},
      {"a_x_b", "*_x_*", true},
      {"a_y_b", "*_x_*", false},
      {"a", "a*a", false},
      {"aa", "a*a", true},
      {"abca", "a*a", true},
      {"ab", "a*a", false},
      {"abcabc", "abc*bc", true},
      {"abc", "abc*bc", false},
      {"axbxc", "a*x*c", true},
      {"axc", "a*x*x*c", false},
      {"axxc", "a*x*x*c", true},
      {"ab", "a**b", true},
      {"a.b", "a?b", false},
      {"a?b", "a?b", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(permission_pattern_matches(c.name, c.pattern), c.matches) << c.name << " ~ " << c.pattern;
  }
}

}  // namespace permission_rules_test
}  // namespace hadrel::repos
