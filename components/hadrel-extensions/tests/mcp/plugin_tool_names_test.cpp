#include <hadrel_extensions/mcp/plugin_tool_names.hpp>

#include <gtest/gtest.h>

namespace hadrel::extensions {
namespace {

PluginMcpToolIdentity identity(std::string server, std::string tool, std::string plugin = "plug") {
  return PluginMcpToolIdentity{std::move(plugin), "", "mcpServers", std::move(server), std::move(tool)};
}

TEST(PluginMcpToolNames, SanitizesSegments) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"read file", "read_file"},      {"  a \t  b  ", "a_b"},     {"a.b/c", "abc"},
      {"__x__y--", "x_y"},            {"x___y", "x_y"},           {"名前", ""},
      {"-lead", "lead"},               {"a\u3000b", "a_b"},        {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_name_segment(c.in), c.out) << c.in;
}

TEST(PluginMcpToolNames, KeyAndHashFollowTheIdentity) {
  EXPECT_EQ(identity_key({"a", "bc", "mcpServers", "srv", "t"}), "1:a2:bc10:mcpServers3:srv1:t");
  EXPECT_EQ(identity_hash_hex(""), "84222325");
  EXPECT_EQ(identity_hash_hex("a").size(), 8u);
}

TEST(PluginMcpToolNames, NamesAreStableShortAndValid) {
  PluginMcpToolNames names;
  auto first = names.intern(identity("files", "read file"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "pmcp_" + identity_hash_hex(identity_key(identity("files", "read file"))) + "__files__read_file");
  EXPECT_EQ(names.intern(identity("files", "read file")).value(), *first);

  auto long_name = names.intern(identity(std::string(40, 's'), std::string(40, 't')));
  ASSERT_TRUE(long_name);
  EXPECT_EQ(long_name->size(), 64u);
  EXPECT_EQ(long_name->substr(55, 1), "_");
  EXPECT_TRUE(validate_plugin_mcp_tool_name(*long_name));
}

TEST(PluginMcpToolNames, RefusesWhatCannotBeNamed) {
  PluginMcpToolNames names(1);
  EXPECT_EQ(names.intern(identity("srv", "名前")).error(),
            "plugin MCP tool name must contain an ASCII [A-Za-z0-9_-] segment");
  EXPECT_EQ(names.intern(identity("srv", std::string(4100, 'x'))).error(), "plugin MCP identity key exceeds 4096 bytes");
  ASSERT_TRUE(names.intern(identity("srv", "one")));
  EXPECT_EQ(names.intern(identity("srv", "two")).error(), "plugin MCP intern exhausted (limit 1)");
  // A known identity keeps its name even at the limit.
  EXPECT_TRUE(names.intern(identity("srv", "one")));
}

TEST(PluginMcpToolNames, TwoIdentitiesNeverShareAName) {
  // These two tool names sanitise alike and their identity keys hash alike.
  PluginMcpToolNames names;
  auto first = names.intern(identity("srv", "a!@!|>b"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "pmcp_d6ae2818__srv__ab");
  EXPECT_EQ(names.intern(identity("srv", "a!|/*.b")).error(), "plugin MCP tool name collision for `pmcp_d6ae2818__srv__ab`");
}

TEST(PluginMcpToolNames, ValidationMessages) {
  EXPECT_EQ(validate_plugin_mcp_tool_name("").error(), "plugin MCP tool name must be 1..64 bytes");
  EXPECT_EQ(validate_plugin_mcp_tool_name(std::string(65, 'a')).error(), "plugin MCP tool name must be 1..64 bytes");
  EXPECT_EQ(validate_plugin_mcp_tool_name("-a").error(), "plugin MCP tool name must start with ASCII alphanumeric or `_`");
  EXPECT_EQ(validate_plugin_mcp_tool_name("a.b").error(), "plugin MCP tool name contains an invalid character");
  EXPECT_TRUE(validate_plugin_mcp_tool_name("_a-b9"));
}

}  // namespace
}  // namespace hadrel::extensions
