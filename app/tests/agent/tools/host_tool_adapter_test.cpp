#include <hadrel_lib/agent/tools/host_tool_adapter.hpp>

#include <fake_mcp_session.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace hadrel::app::agent_tools {
namespace {

HostToolDef def_named(std::string name) {
  HostToolDef d;
  d.name = std::move(name);
  d.description = "does it";
  d.input_schema = {{"type", "object"}, {"properties", {{"x", {{"type", "string"}}}}}};
  return d;
}

std::shared_ptr<HostToolAdapter> adapter(HostToolDef def) {
  std::string name = def.name;
  auto [kept, interned] = intern_host_tool_name(std::move(def), name);
  return std::make_shared<HostToolAdapter>(std::move(kept), interned);
}

TEST(HostToolAdapter, HintsFollowTheRegisteredFlags) {
  struct Case {
    const char* label;
    bool read_only, parallel_safe, blocks, high_risk;
    std::optional<std::string> tier;
    bool destructive, third;
  } cases[] = {
      {"parallel reader", true, true, false, false, std::nullopt, false, true},
      {"reader that waits for the user", true, true, true, false, std::nullopt, false, false},
      {"writer marked parallel", false, true, false, false, std::nullopt, false, false},
      {"tier r2", false, false, false, false, "r2", true, false},
      {"tier 3", false, false, false, false, "3", true, false},
      {"tier R1", false, false, false, false, "R1", false, false},
      {"high risk at tier R0", false, false, false, true, "R0", true, false},
  };
  for (const auto& c : cases) {
    HostToolDef d = def_named("host_hint_tool");
    d.read_only = c.read_only;
    d.parallel_safe = c.parallel_safe;
    d.blocks_until_user_action = c.blocks;
    d.high_risk = c.high_risk;
    d.risk_tier = c.tier;
    const auto definition = adapter(d)->definition();
    EXPECT_EQ(definition.read_only, c.read_only) << c.label;
    EXPECT_EQ(definition.destructive, c.destructive) << c.label;
    EXPECT_EQ(definition.idempotent, c.third) << c.label;
    EXPECT_EQ(definition.input_schema, d.input_schema) << c.label;
    EXPECT_EQ(adapter(d)->effect_profile().effect_class,
              c.read_only ? types::EffectClass::pure_read : types::EffectClass::unknown)
        << c.label;
  }
}

TEST(HostToolAdapter, RiskTierLevels) {
  struct Case {
    std::optional<std::string> tier;
    std::uint8_t level;
  } cases[] = {{std::nullopt, 1}, {"0", 0}, {"1", 1}, {"2", 2}, {"3", 3}, {"R0", 0}, {"r0", 0}, {"R1", 1},
               {"R2", 2},         {"r3", 3}, {"R3", 3}, {"4", 1}, {"high", 1}, {"", 1}};
  for (const auto& c : cases) EXPECT_EQ(risk_tier_level(c.tier), c.level) << c.tier.value_or("<none>");
}

TEST(HostToolAdapter, ExposureAndPassedThroughHints) {
  struct Case {
    std::optional<std::string> exposure;
    tools_core::ToolDiscovery discovery;
  } cases[] = {{"direct", tools_core::ToolDiscovery::direct},
               {"hidden", tools_core::ToolDiscovery::hidden},
               {"deferred", tools_core::ToolDiscovery::deferred},
               {"other", tools_core::ToolDiscovery::deferred},
               {std::nullopt, tools_core::ToolDiscovery::deferred}};
  for (const auto& c : cases) {
    HostToolDef d = def_named("host_exposed_tool");
    d.exposure = c.exposure;
    d.capability_ids = {"files.read"};
    d.demand_gated = true;
    const auto hints = adapter(d)->execution_hints();
    EXPECT_EQ(hints.discovery, c.discovery) << c.exposure.value_or("<none>");
    EXPECT_EQ(hints.capability_ids, std::vector<std::string>{"files.read"});
    EXPECT_TRUE(hints.demand_gated);
  }
}

TEST(HostToolAdapter, DesktopCopyToolsGetTheWorkspaceGuidance) {
  const std::string guidance = " 仅当用户明确要求放到桌面/复制到桌面时使用；默认把产物留在工作区 outputs/，禁止 cp/copy 用户桌面。";
  struct Case {
    std::string name, description, expected;
  } cases[] = {
      {"copy_to_desktop", "Copy a file.", "Copy a file." + guidance},
      {"qel_copy_to_desktop", "Copy.", "Copy." + guidance},
      {"acme_copy_to_desktop", "Copy.", "Copy." + guidance},
      {"copy_to_desktop", "默认留在工作区，按需复制。", "默认留在工作区，按需复制。"},
      {"copy_to_desktop", "默认写入 outputs 目录。", "默认写入 outputs 目录。"},
      {"copy_to_desktop", "写入工作区。", "写入工作区。" + guidance},
      {"copy_to_desktop_now", "Copy.", "Copy."},
      {"open_file", "Open.", "Open."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_tool_description(c.name, c.description), c.expected) << c.name << " " << c.description;
    HostToolDef d = def_named(c.name);
    d.description = c.description;
    EXPECT_EQ(adapter(d)->definition().description, c.expected);
  }
}

TEST(HostToolAdapter, EnabledListingAndInterning) {
  HostToolDef on = def_named("a_on");
  HostToolDef off = def_named("b_off");
  off.enabled = false;
  HostToolDef later = def_named("c_on");
  const auto listed = list_enabled_host_tools({on, off, later});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "a_on");
  EXPECT_EQ(listed[1].name, "c_on");

  auto first = intern_host_tool_name(on, "host_interned_name");
  auto second = intern_host_tool_name(later, std::string("host_interned_") + "name");
  EXPECT_EQ(first.second, "host_interned_name");
  EXPECT_EQ(first.second.data(), second.second.data());
  EXPECT_EQ(second.first.name, "c_on");
}

TEST(HostToolAdapter, RegistryKeepsRegistrationOrderAndReplacesByName) {
  HostToolRegistry registry;
  registry.insert(def_named("first"));
  registry.insert(def_named("second"));
  HostToolDef again = def_named("first");
  again.description = "newer";
  registry.insert(again);
  const auto snapshot = registry.snapshot();
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot[0].description, "newer");
  EXPECT_EQ(snapshot[1].name, "second");
}

TEST(HostToolAdapter, ParsesTheShellsDefinition) {
  auto parsed = parse_host_tool_def({{"name", "pick"},
                                     {"description", "Pick a file"},
                                     {"inputSchema", {{"type", "object"}}},
                                     {"readOnly", true},
                                     {"parallelSafe", true},
                                     {"riskTier", "R2"},
                                     {"exposure", "direct"},
                                     {"capabilityIds", {"files"}},
                                     {"demandGated", true},
                                     {"ui", {{"blocksUntilUserAction", true}}},
                                     {"unknownMember", 1}});
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE(parsed->enabled);
  EXPECT_TRUE(parsed->blocks_until_user_action);
  EXPECT_EQ(parsed->risk_tier, "R2");
  EXPECT_EQ(parsed->exposure, "direct");
  EXPECT_EQ(parsed->capability_ids, std::vector<std::string>{"files"});

  struct Case {
    nlohmann::json value;
    std::string error;
  } cases[] = {
      {{{"description", "d"}, {"inputSchema", nlohmann::json::object()}}, "missing field `name`"},
      {{{"name", 1}, {"description", "d"}, {"inputSchema", nlohmann::json::object()}}, "`name` has the wrong type"},
      {{{"name", "n"}, {"description", "d"}, {"inputSchema", nlohmann::json::object()}, {"readOnly", "yes"}},
       "`readOnly` has the wrong type"},
      {{{"name", "n"}, {"description", "d"}, {"inputSchema", nlohmann::json::object()}, {"tags", {1}}},
       "`tags` must be an array of strings"},
      {nlohmann::json::array(), "a host tool definition must be an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_host_tool_def(c.value).error(), c.error) << c.value.dump();
}

class RecordingHostToolPort final : public HostToolPort {
 public:
  boost::asio::awaitable<tools_core::PermissionProfileResult> permission_profile(const HostToolDef& def,
                                                                                 const nlohmann::json&,
                                                                                 const tools_core::ToolContext&) override {
    tools_core::ToolPermissionProfile p;
    p.tool_name = def.name;
    co_return p;
  }
  boost::asio::awaitable<tools_core::ToolOutput> execute(const HostToolDef& def, nlohmann::json arguments,
                                                         const tools_core::ToolContext&) override {
    co_return tools_core::tool_output_text(def.name + " " + arguments.dump());
  }
};

TEST(HostToolAdapter, CallsGoToTheHostToolPort) {
  boost::asio::io_context io;
  tools_core::ToolContext context;
  auto tool = adapter(def_named("host_port_tool"));
  install_host_tool_port(nullptr);
  const auto missing = test_support::run_io_task(io, tool->execute({{"x", "1"}}, context));
  EXPECT_TRUE(missing.is_error);
  EXPECT_TRUE(missing.text.starts_with("NOT_AVAILABLE_IN_BUILD")) << missing.text;
  const auto refused = test_support::run_io_task(io, tool->permission_profile(nlohmann::json::object(), context));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("NOT_AVAILABLE_IN_BUILD"));

  install_host_tool_port(std::make_shared<RecordingHostToolPort>());
  EXPECT_EQ(test_support::run_io_task(io, tool->execute({{"x", "1"}}, context)).text, "host_port_tool {\"x\":\"1\"}");
  EXPECT_EQ(test_support::run_io_task(io, tool->permission_profile(nlohmann::json::object(), context))->tool_name,
            "host_port_tool");
  install_host_tool_port(nullptr);
}

}  // namespace
}  // namespace hadrel::app::agent_tools
