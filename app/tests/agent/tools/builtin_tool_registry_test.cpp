#include <hadrel_lib/agent/tools/builtin_tool_registry.hpp>
#include <hadrel_lib/agent/tools/computer_use_tools.hpp>

#include <gtest/gtest.h>

#include <hadrel_core/builtin_tool_policy.hpp>

#include "tool_list_fakes.hpp"

namespace hadrel::app::agent_tools {
namespace builtin_tool_registry_test {

using namespace tool_list_fakes;

BuiltinRegistrySwitches switches(bool retrieve = false, bool host_media = false) {
  return BuiltinRegistrySwitches{true, retrieve, host_media};
}

std::vector<std::string> core_then_browser() {
  std::vector<std::string> names = strings(kCoreToolNames);
  for (std::string_view name : kBrowserToolNames) names.emplace_back(name);
  return names;
}

TEST(BuiltinToolRegistry, CoreToolsThenBrowserToolsInTheirFixedOrder) {
  const ToolList tools = build_builtin_tool_registry_with(true, every_tool_makers(), switches());
  ASSERT_EQ(tools.size(), 77u);
  EXPECT_EQ(names_of(tools), core_then_browser());
  EXPECT_EQ(names_of(tools)[30], "memory_get");
  EXPECT_EQ(names_of(tools)[31], "memory_rule_query");
}

TEST(BuiltinToolRegistry, ToolOutputRetrievalInsertsSearchToolOutputAfterMemoryGet) {
  const ToolList tools = build_builtin_tool_registry_with(true, every_tool_makers(), switches(true));
  ASSERT_EQ(tools.size(), 78u);
  EXPECT_EQ(names_of(tools)[31], "search_tool_output");
  EXPECT_EQ(names_of(tools)[32], "memory_rule_query");

  // Without memory_get it goes after the last core tool.
  BuiltinToolMakers makers;
  makers.add("think", [] { return named("think"); });
  makers.add("finish", [] { return named("finish"); });
  makers.add("browser_open", [] { return named("browser_open"); });
  makers.add("search_tool_output", [] { return named("search_tool_output"); });
  EXPECT_EQ(names_of(build_builtin_tool_registry_with(true, makers, switches(true))),
            (std::vector<std::string>{"think", "finish", "search_tool_output", "browser_open"}));
}

TEST(BuiltinToolRegistry, ToolOutputRetrievalSwitchReadsTrimmedWords) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"", false}, {" TRUE ", true}, {"on", true}, {"Yes", true},
      {"1", true},           {"2", false}, {"enabled", false}};
  for (const auto& [value, on] : cases) {
    ScopedEnv env("HADREL_TOOL_OUTPUT_RETRIEVE", value);
    EXPECT_EQ(tool_output_retrieve_enabled(), on) << value.value_or("<unset>");
  }
}

TEST(BuiltinToolRegistry, HostMediaSwitchNeedsExactlyOne) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"1", true}, {"1 ", false}, {" 1", false}, {"true", false}};
  for (const auto& [value, on] : cases) {
    ScopedEnv env("HADREL_HOST_MEDIA_TOOLS", value);
    EXPECT_EQ(host_media_tools_enabled(), on) << value.value_or("<unset>");
  }
  EXPECT_TRUE(is_host_media_tool_name("video_generate"));
  EXPECT_FALSE(is_host_media_tool_name("image_search"));
  // The filter removes nothing from the built-in lists.
  EXPECT_EQ(build_builtin_tool_registry_with(true, every_tool_makers(), switches(false, true)).size(), 77u);
}

TEST(BuiltinToolRegistry, WithoutSystemBrowserTargetsAreEmbeddedOnly) {
  const ToolList tools = build_builtin_tool_registry_with(false, every_tool_makers(), switches());
  ASSERT_EQ(tools.size(), 77u);
  EXPECT_EQ(names_of(tools), core_then_browser());

  const ToolHandle& open = tools[53];
  const tools_core::ToolDefinition def = open->definition();
  EXPECT_EQ(def.name, "browser_open");
  EXPECT_EQ(def.description, "does browser_open");
  EXPECT_TRUE(def.read_only);
  EXPECT_EQ(def.input_schema["properties"]["target"],
            (nlohmann::json{{"type", "string"},
                            {"enum", {"embedded"}},
                            {"description", "仅内嵌 WebView。当前未连接系统浏览器，不要传 target=chrome。"}}));
  EXPECT_EQ(def.input_schema["properties"]["url"], (nlohmann::json{{"type", "string"}}));
  EXPECT_NE(dynamic_cast<const EmbeddedOnlyBrowserTool*>(open.get()), nullptr);
  EXPECT_EQ(run_sync(open->execute(nlohmann::json::object(), tools_core::ToolContext{})).text, "ran browser_open");

  // A browser tool without a target property stays as it is.
  EXPECT_EQ(dynamic_cast<const EmbeddedOnlyBrowserTool*>(tools[76].get()), nullptr);
  EXPECT_EQ(tools[76]->definition().name, "browser_advance");

  // With the system browser connected the tools keep their own schemas.
  const ToolList connected = build_builtin_tool_registry_with(true, every_tool_makers(), switches());
  EXPECT_EQ(connected[53]->definition().input_schema, target_schema());
}

TEST(BuiltinToolRegistry, ProductionListHoldsOnlyBuiltTools) {
  ScopedEnv retrieve("HADREL_TOOL_OUTPUT_RETRIEVE", std::nullopt);
  EXPECT_EQ(names_of(build_builtin_tool_registry(true)),
            (std::vector<std::string>{"think", "update_plan", "list_dir", "read_file", "write_file", "apply_edit", "grep_files",
                                      "glob_files", "run_command", "job_output", "job_list", "job_kill", "job_stdin",
                                      "finish", "set_goal", "manage_settings"}));
  EXPECT_TRUE(computer_use_tools().empty());
}

TEST(BuiltinToolPolicy, OptionalNamesAndEditionAnswers) {
  const std::vector<std::string> optional = core::optional_tool_names(true);
  EXPECT_EQ(optional, (std::vector<std::string>{"image_generate", "image_edit", "tts", "speech_to_text",
                                                "meeting_transcribe", "video_generate"}));
  using A = core::BuiltinToolAvailability;
  EXPECT_EQ(core::builtin_tool_allowed("ocr", true, optional), A::available);
  EXPECT_EQ(core::builtin_tool_allowed("inspect_image", false, optional), A::available);
  EXPECT_EQ(core::builtin_tool_allowed("read_file", true, optional), A::available);
  EXPECT_EQ(core::builtin_tool_allowed("image_search", true, optional), A::not_offered);
  EXPECT_EQ(core::builtin_tool_allowed("image_search", false, optional), A::available);
  EXPECT_EQ(core::builtin_tool_allowed("tts", false, optional), A::disabled_by_profile);
  EXPECT_EQ(core::builtin_tool_allowed("tts", false, {}), A::available);
}

TEST(BuiltinToolRegistry, EditingOperationsKeepTheOrderOfTheRest) {
  ToolList tools = {named("browser_open"), named("tool_search"), named("open_browser"), named("browser_eval"),
                    named("read_file"), named("tool_search")};
  remove_tool_search(tools);
  EXPECT_EQ(names_of(tools), (std::vector<std::string>{"browser_open", "open_browser", "browser_eval", "read_file"}));
  ToolList eval_only = tools;
  remove_browser_eval(eval_only);
  EXPECT_EQ(names_of(eval_only), (std::vector<std::string>{"browser_open", "open_browser", "read_file"}));
  remove_browser_tools(tools);
  EXPECT_EQ(names_of(tools), (std::vector<std::string>{"open_browser", "read_file"}));
}

TEST(ComputerUseTools, NineToolsInOrder) {
  EXPECT_EQ(names_of(computer_use_tools_with(every_tool_makers())), strings(kComputerUseToolNames));
}

TEST(ComputerUseTools, AdvanceGateOffDropsBothAdvanceToolsOnly) {
  ToolList tools = build_builtin_tool_registry_with(true, every_tool_makers(), switches());
  for (ToolHandle& tool : computer_use_tools_with(every_tool_makers())) tools.push_back(tool);
  apply_advance_gate(tools, false);
  const std::vector<std::string> names = names_of(tools);
  EXPECT_EQ(names.size(), 77u - 1 + 8);
  EXPECT_EQ(std::count(names.begin(), names.end(), "computer_advance"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "browser_advance"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "browser_click"), 1);
  EXPECT_EQ(names.back(), "wait_for");
}

TEST(ComputerUseTools, AdvanceGateOnDropsTheSixLowLevelBrowserActions) {
  ToolList tools = build_builtin_tool_registry_with(true, every_tool_makers(), switches());
  remove_browser_eval(tools);  // an earlier edit: the gate adds nothing back
  for (ToolHandle& tool : computer_use_tools_with(every_tool_makers())) tools.push_back(tool);
  apply_advance_gate(tools, true);
  const std::vector<std::string> names = names_of(tools);
  for (std::string_view gone : {"browser_type", "browser_eval", "browser_click", "browser_select", "browser_scroll",
                                "browser_scroll_to"})
    EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
  for (std::string_view kept : {"browser_open", "browser_snapshot", "browser_press", "browser_advance", "computer_advance"})
    EXPECT_EQ(std::count(names.begin(), names.end(), kept), 1) << kept;
  EXPECT_EQ(names.size(), 77u - 6 + 9);
}

class ScriptedComputerUse final : public computer_use::ComputerUseService {
 public:
  class Port final : public computer_use::RunComputerUsePort {
   public:
    explicit Port(std::string run_id) : run_id_(std::move(run_id)) {}
    const std::string& run_id() const override { return run_id_; }

   private:
    std::string run_id_;
  };
  bool fail = false;
  int calls = 0;
  std::expected<std::shared_ptr<computer_use::RunComputerUsePort>, std::string> open_run_port(
      const computer_use::RunComputerUseIdentity& identity) override {
    ++calls;
    if (fail) return std::unexpected(std::string("helper not running"));
    return std::make_shared<Port>(identity.run_id);
  }
};

TEST(ComputerUseTools, RunPortIsOptional) {
  EXPECT_EQ(open_run_computer_use_port(nullptr, {"r1", "s1"}), nullptr);
  ScriptedComputerUse service;
  auto port = open_run_computer_use_port(&service, {"r1", "s1"});
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->run_id(), "r1");
  service.fail = true;
  EXPECT_EQ(open_run_computer_use_port(&service, {"r2", "s1"}), nullptr);
  EXPECT_EQ(service.calls, 2);
}

}  // namespace builtin_tool_registry_test
}  // namespace hadrel::app::agent_tools
