#include <hadrel_extensions/skills/user_paths.hpp>

#include <gtest/gtest.h>

namespace hadrel::extensions {
namespace user_paths_test {

using Tokens = std::vector<std::string>;

TEST(UserPaths, TokensOfAMessage) {
  struct Case {
    std::string text;
    Tokens tokens;
  };
  const std::vector<Case> cases = {
      {"/data/a", {"/data/a"}},
      {"加上 /data/new/sub，然后 ~/docs。", {"/data/new/sub", "~/docs"}},
      {"see a/b and x/y", {}},
      {"inline/path stays out", {}},
      {"drive C:\\Users\\me and D:/work.", {"C:\\Users\\me", "D:/work"}},
      {"quoted \"/srv/with space/dir\" and '~/q'", {"/srv/with space/dir", "~/q"}},
      {"“/srv/中文 目录”和「/tmp/x」", {"/srv/中文 目录", "/tmp/x"}},
      {"\"not a path\" /real", {"/real"}},
      {"path (/in/parens) here", {}},
      {"end /at/end.", {"/at/end"}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_path_tokens(c.text), c.tokens) << c.text;
}

TEST(UserPaths, ComponentsForCompare) {
  using Parts = std::optional<std::vector<std::string>>;
  EXPECT_EQ(path_components_for_compare(" \"C:\\Users\\Me\\./Docs//\" "), (Parts{{"c:", "users", "me", "docs"}}));
  EXPECT_EQ(path_components_for_compare("/a"), std::nullopt);  // under 3 bytes
  EXPECT_EQ(path_components_for_compare("/a/../b"), std::nullopt);
  EXPECT_EQ(path_components_for_compare("///"), std::nullopt);
  EXPECT_EQ(path_components_for_compare("/ab"), (Parts{{"ab"}}));
}

TEST(UserPaths, CoverageIsAComponentPrefix) {
  const std::string message = "请把 /Data/New 和 \"C:\\Work\" 加进来";
  EXPECT_TRUE(path_covered_by_user_paths(message, "/data/new"));
  EXPECT_TRUE(path_covered_by_user_paths(message, "/data/new/sub/dir"));
  EXPECT_TRUE(path_covered_by_user_paths(message, "c:/work/x"));
  EXPECT_FALSE(path_covered_by_user_paths(message, "/data/newer"));
  EXPECT_FALSE(path_covered_by_user_paths(message, "/data"));
  EXPECT_FALSE(path_covered_by_user_paths(message, "/data/new/../../etc"));
  EXPECT_FALSE(path_covered_by_user_paths("no paths here", "/data/new"));
}

}  // namespace user_paths_test
}  // namespace hadrel::extensions
