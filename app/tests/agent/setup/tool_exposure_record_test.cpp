#include <hadrel_lib/agent/setup/tool_exposure_record.hpp>

#include <hadrel_lib/agent/setup/knowledge_binding.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../observation_recorder.hpp"
#include "../tools/tool_list_fakes.hpp"

namespace hadrel::app::agent_setup {
namespace {

using agent_tools::tool_list_fakes::named;
using agent_tools::tool_list_fakes::names_of;

std::vector<tools_core::ToolHandle> exposure_tools_named(std::initializer_list<std::string> names) {
  std::vector<tools_core::ToolHandle> out;
  for (const auto& n : names) out.push_back(named(n));
  return out;
}

class FakeHostPort final : public RunHostToolsPort {
 public:
  std::vector<tools_core::ToolHandle> knowledge_tools(const KnowledgeBinding&) override {
    return exposure_tools_named({"knowledge_workspace_read", "knowledge_workspace_manage", "knowledge_workspace_navigate"});
  }
  std::optional<std::vector<tools_core::ToolHandle>> host_tools() override { return host; }
  std::vector<ProductCapability> capability_table() override { return table; }
  std::array<std::uint8_t, 5> ocr_support() override { return ocr; }

  std::optional<std::vector<tools_core::ToolHandle>> host;
  std::vector<ProductCapability> table;
  std::array<std::uint8_t, 5> ocr{1, 1, 1, 1, 1};
};

TEST(ToolSuites, NamesMapToTheirSuites) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"office_patch", "office"}, {"create_docx", "office"}, {"doc_read", "core"},       {"browser_open", "browser"},
      {"cu_click", "computer_use"}, {"computer_use_x", "computer_use"}, {"act_ui", "computer_use"},
      {"run_command", "shell"}, {"use_skill", "core"},
  };
  for (const auto& [name, suite] : cases) EXPECT_EQ(tool_suite_of_name(name), suite) << name;
}

TEST(UnavailableCapabilities, TableEntriesAndOcrParameters) {
  const std::vector<ProductCapability> table = {{"image_generate", 0}, {"market_skill", 1}, {"ok", 2}, {"qel_search", 0}};
  const auto map = unavailable_capabilities(table, {0, 1, 2, 0, 0}, {"qel_search"});
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"image_generate", "profileDisabled"},
                                                     {"market_skill", "marketServiceUnavailable"},
                                                     {"ocr.image", "productParameterUnsupported"}}));
}

TEST(ToolExposureRecord, FiltersComeBeforeTheCountsAndTheRecordIsObserved) {
  observation_recorder::ObservationRecorder recorder;
  FakeHostPort host;
  host.host = exposure_tools_named({"qel_kb_search", "qel_open", "host_x"});
  KnowledgeBinding binding;
  ToolExposureInput in;
  in.run_id = "run-1";
  in.session_id = "sess-1";
  in.binding = &binding;
  in.host = &host;
  in.subagents = false;
  in.tool_suites = {"core", "office", "shell"};
  in.mcp.available = 60;
  in.mcp.selected_direct = 48;
  in.mcp.omitted = 12;
  in.mcp.meta = 2;
  in.mcp.mode = McpExposureMode::budgeted;
  in.korrin_ready = true;
  auto result = finish_tool_exposure(
      exposure_tools_named({"read_file", "delegate_task", "await_subagents", "browser_open", "find_roots", "office_patch",
                   "run_command", "get_location", "mcp__s__a", "search_mcp_tool", "use_mcp_tool"}),
      in);
  EXPECT_EQ(names_of(result.tools),
            (std::vector<std::string>{"read_file", "office_patch", "run_command", "get_location", "mcp__s__a",
                                      "search_mcp_tool", "use_mcp_tool", "knowledge_workspace_read",
                                      "knowledge_workspace_manage", "knowledge_workspace_navigate", "qel_kb_search",
                                      "qel_open", "host_x"}));
  const auto& r = result.record;
  EXPECT_EQ(r.registered_tool_count, 13u);
  EXPECT_EQ(r.direct_tool_count, 13u);
  EXPECT_EQ(r.reachable_tool_count, 25u);
  EXPECT_EQ(r.host_tool_count, 3u);
  EXPECT_EQ(r.qel_host_tool_count, 2u);
  EXPECT_EQ(r.qel_knowledge_tool_count, 1u);
  EXPECT_EQ(r.mcp_direct_tool_count, 1u);
  EXPECT_EQ(r.mcp_meta_tool_count, 2u);
  EXPECT_TRUE(r.get_location_registered);
  std::uint64_t bytes = 0;
  for (const auto& t : result.tools) {
    const auto d = t->definition();
    bytes += d.name.size() + d.description.size() + d.input_schema.dump().size();
  }
  EXPECT_EQ(r.registered_schema_bytes, bytes);

  const auto seen = recorder.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "tool_exposure");
  EXPECT_EQ(seen[0].code, "mcp_budget_overflow");
  EXPECT_EQ(seen[0].first_id, "run-1");
  EXPECT_EQ(seen[0].second_id, "sess-1");
  std::vector<std::string> keys;
  for (const auto& [key, value] : seen[0].payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "registeredToolCount", "directToolCount", "reachableToolCount",
                      "registeredSchemaBytesBeforeDescriptionCompression", "directSchemaBytesBeforeDescriptionCompression",
                      "toolDeferEnabled", "getLocationRegistered", "getLocationDirect", "browserAgentEnabled",
                      "browserEvalEnabled", "korrinReady", "hostToolCount", "qelHostToolCount", "qelKnowledgeToolCount",
                      "mcpMode", "mcpAvailableToolCount", "mcpSelectedDirectToolCount", "mcpDirectToolCount",
                      "mcpOmittedToolCount", "mcpSelectedMetaToolCount", "mcpMetaToolCount", "mcpAvailableSchemaBytes",
                      "mcpDirectSchemaBytes", "mcpMaxDirectTools", "mcpMaxSchemaBytes"}));
  EXPECT_EQ(seen[0].payload["mcpMode"], "budgeted");
  EXPECT_EQ(seen[0].payload["korrinReady"], true);
}

TEST(ToolExposureRecord, DeferredRecordsHaveNoDirectFigures) {
  observation_recorder::ObservationRecorder recorder;
  ToolExposureInput in;
  in.tool_defer = true;
  in.mcp.mode = McpExposureMode::explicit_deferred;
  in.subagents = true;
  auto result = finish_tool_exposure(exposure_tools_named({"delegate_task", "get_location", "tool_search"}), in);
  EXPECT_EQ(names_of(result.tools), (std::vector<std::string>{"delegate_task", "get_location", "tool_search"}));
  const auto payload = recorder.seen().at(0).payload;
  EXPECT_TRUE(payload["directToolCount"].is_null());
  EXPECT_TRUE(payload["directSchemaBytesBeforeDescriptionCompression"].is_null());
  EXPECT_TRUE(payload["getLocationDirect"].is_null());
  EXPECT_EQ(payload["getLocationRegistered"], true);
  EXPECT_EQ(payload["mcpMode"], "explicit_deferred");
  EXPECT_EQ(recorder.seen().at(0).code, "explicit_deferred");
}

TEST(ToolExposureRecord, AutomationFlagNeedsThePortAndAllThreeTools) {
  observation_recorder::ObservationRecorder recorder;
  ToolExposureInput in;
  const auto all = exposure_tools_named({"schedule_task", "list_automations", "manage_automation"});
  EXPECT_FALSE(finish_tool_exposure(all, in).automation_tools);
  in.scheduled_task_port = true;
  EXPECT_TRUE(finish_tool_exposure(all, in).automation_tools);
  EXPECT_FALSE(finish_tool_exposure(exposure_tools_named({"schedule_task", "list_automations"}), in).automation_tools);
  // Scheduled runs keep them in the international edition, lose them elsewhere.
  in.source = types::RunSource::scheduler;
  EXPECT_TRUE(finish_tool_exposure(all, in).automation_tools);
  in.intl_edition = false;
  EXPECT_EQ(names_of(finish_tool_exposure(exposure_tools_named({"ask_user", "schedule_task", "list_automations", "read_file"}), in).tools),
            (std::vector<std::string>{"list_automations", "read_file"}));
}

}  // namespace
}  // namespace hadrel::app::agent_setup
