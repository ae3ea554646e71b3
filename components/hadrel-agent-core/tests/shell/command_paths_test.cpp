#include <hadrel_agent_core/shell/command_paths.hpp>

#include <gtest/gtest.h>

namespace hadrel::agent_core {
namespace {

TEST(CommandPaths, PathArgumentsOfEachCommand) {
  struct Case {
    std::string command;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"cp src/a.txt 'dst dir/b.txt'", {"/w/src/a.txt", "/w/dst dir/b.txt"}},
      {"LANG=C grep -r --file=./pats.txt needle . 2>/dev/null", {"/w/pats.txt", "/w"}},
      {"echo hi >> log.txt; cat ../up.txt | wc -l", {"/w/log.txt", "/up.txt"}},
      {"curl -o out/x https://example.com/a/b", {"/w/out/x"}},
      {R"x(python3 -c "print(1)")x", {}},
      {"ls /etc /etc", {"/etc"}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_command_paths(c.command, "/w"), c.paths) << c.command;
}

}  // namespace
}  // namespace hadrel::agent_core
