#include <hadrel_extensions/skill_roots.hpp>

#include <gtest/gtest.h>

namespace hadrel::extensions {
namespace {

TEST(SkillRoots, ShellQuotePath) {
  struct Case {
    std::string_view path;
    bool inside;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"/x/skills/pdf", false, "/x/skills/pdf"},
      {"/x/my skills", false, "\"/x/my skills\""},
      {"/x/a&b", false, "\"/x/a&b\""},
      {"/x/100%", false, "\"/x/100%\""},
      {"/x/(1)", false, "\"/x/(1)\""},
      {"/x/a^b|c<d>", false, "\"/x/a^b|c<d>\""},
      {"/x/say\"hi\" there", false, "\"/x/say\\\"hi\\\" there\""},
      {"/x/say\"hi\"", false, "/x/say\"hi\""},
      {"/x/my skills/\"q\"", true, "/x/my skills/\\\"q\\\""},
      {"/x/\u3000wide", false, "\"/x/\u3000wide\""},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_quote_path(c.path, c.inside), c.quoted) << c.path;
}

TEST(SkillRoots, SoleRootFollowsTheCatalogueOrder) {
  set_installed_skills({{"a", "/skills/a"}, {"b", "/skills/b"}, {"c", "/skills/c"}});
  EXPECT_EQ(sole_bound_skill_root({"/skills/x"}), "/skills/x");
  EXPECT_EQ(sole_bound_skill_root({"/skills/b", "/skills/a", "/skills/x"}), "/skills/b");
  EXPECT_EQ(sole_bound_skill_root({"/skills/x", "/skills/y"}), std::nullopt);
  EXPECT_EQ(sole_bound_skill_root({}), std::nullopt);
  EXPECT_EQ(bound_skill_roots({"/skills/a", "/skills/a", " "}, {"/extra", "/skills/a"}),
            (std::vector<std::string>{"/skills/a", "/extra"}));
  EXPECT_EQ(skill_ids_for_roots({"/skills/c", "/skills/x", "/skills/a"}), (std::vector<std::string>{"c", "a"}));
  set_installed_skills({});
  EXPECT_EQ(skill_id_for_root("/skills/a"), std::nullopt);
}

}  // namespace
}  // namespace hadrel::extensions
