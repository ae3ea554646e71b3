#include <hadrel_lib/agent/loop/tool_name_lists.hpp>

#include <gtest/gtest.h>

namespace hadrel::app::agent_loop {
namespace {

TEST(ToolNameLists, AddUniqueNameTrimsAndSkipsRepeats) {
  std::vector<std::string> names;
  add_unique_name(names, "  read_file \t");
  EXPECT_EQ(names, (std::vector<std::string>{"read_file"}));
  add_unique_name(names, "read_file");
  add_unique_name(names, " READ_FILE");
  add_unique_name(names, "   ");
  add_unique_name(names, "");
  EXPECT_EQ(names, (std::vector<std::string>{"read_file"}));
  add_unique_name(names, "write_file");
  EXPECT_EQ(names, (std::vector<std::string>{"read_file", "write_file"}));
}

TEST(ToolNameLists, ResolveNameAlias) {
  const std::map<std::string, std::string, std::less<>> aliases = {{"a", "a"}, {"bash", "run_command"}};
  EXPECT_EQ(resolve_name_alias(aliases, "bash"), "run_command");
  EXPECT_EQ(resolve_name_alias(aliases, "a"), std::nullopt);
  EXPECT_EQ(resolve_name_alias(aliases, "shell"), std::nullopt);
}

}  // namespace
}  // namespace hadrel::app::agent_loop
