#include <hadrel_lib/agent/tools/request_tool_exposure.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <hadrel_lib/agent/tools/background_subagents.hpp>

#include "tool_list_fakes.hpp"

namespace hadrel::app::agent_tools {
namespace request_tool_exposure_test {

using namespace tool_list_fakes;
using agent_core::ExposureSwitches;

repos::MessageRecord user(std::string text, std::vector<repos::Attachment> attachments = {}) {
  repos::MessageRecord m;
  m.id = "u";
  m.role = "user";
  m.source = "local";
  m.content = std::move(text);
  if (!attachments.empty()) m.attachments = std::move(attachments);
  return m;
}

repos::MessageRecord call(std::string id, std::string tool) {
  repos::MessageRecord m;
  m.role = "assistant";
  m.tool_calls = std::vector<repos::ToolCall>{{std::move(id), std::move(tool), "{}", std::nullopt}};
  return m;
}

repos::MessageRecord result(std::string id, bool error = false) {
  repos::MessageRecord m;
  m.role = "tool";
  m.tool_call_id = std::move(id);
  m.content = "ok";
  m.tool_is_error = error;
  return m;
}

ToolList tools_named(std::initializer_list<std::string_view> names) {
  ToolList tools;
  for (std::string_view name : names) tools.push_back(named(std::string(name)));
  return tools;
}

std::vector<std::string> def_names(const std::vector<llm::LlmToolDef>& defs) {
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.name);
  return names;
}

ExposureSwitches deferral(bool on, bool fetch_direct = true, bool retrieve = false) {
  ExposureSwitches s;
  s.defer = on;
  s.fetch_direct = fetch_direct;
  s.output_retrieve = retrieve;
  return s;
}

std::vector<std::string> expose(const std::string& run_id, const ToolList& tools,
                                const std::vector<repos::MessageRecord>& messages, const ExposureSwitches& switches,
                                std::string mode = "execute", bool computer_use = false, std::size_t jobs = 0) {
  RequestToolExposureInput input;
  input.run_id = run_id;
  input.session_id = "session-" + run_id;
  input.run_mode = std::move(mode);
  input.tools = tools;
  input.messages = messages;
  input.computer_use_active = computer_use;
  if (jobs) input.count_running_session_jobs = [jobs](std::string_view) { return jobs; };
  return def_names(expose_request_tools_with(input, switches));
}

TEST(ToolExposure, ModeFilterAppliesWithDeferralOff) {
  const ToolList tools = tools_named({"task", "update_todos", "set_run_plan", "present_plan", "update_plan", "web_fetch"});
  const std::vector<repos::MessageRecord> history{user("hi")};
  EXPECT_EQ(expose("off-exec", tools, history, deferral(false)), (std::vector<std::string>{"update_plan", "web_fetch"}));
  EXPECT_EQ(expose("off-plan", tools, history, deferral(false), "plan"),
            (std::vector<std::string>{"present_plan", "web_fetch"}));
}

TEST(ToolExposure, DeferralOffersCoreToolsAndToolsTheUserNames) {
  const ToolList tools = tools_named({"read_file", "image_search", "image_measure", "manage_settings", "update_plan",
                                      "ask_user"});
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"please run image_search now", {"read_file", "image_search", "update_plan", "ask_user"}},
      {"用Image_Search找图", {"read_file", "image_search", "update_plan", "ask_user"}},
      {"myimage_search please", {"read_file", "update_plan", "ask_user"}},
      {"read_file then ask_user", {"read_file", "update_plan", "ask_user"}},
  };
  int n = 0;
  for (const auto& [text, offered] : cases) {
    EXPECT_EQ(expose("mention-" + std::to_string(n++), tools, {user(text)}, deferral(true)), offered) << text;
  }
  // In plan mode update_plan is neither core nor offered.
  EXPECT_EQ(expose("mention-plan", tools, {user("x")}, deferral(true), "plan"),
            (std::vector<std::string>{"read_file", "ask_user"}));
}

TEST(ToolExposure, OfficeRuleActivatesOfficeToolsThatSucceededInThePreviousTurn) {
  const ToolList tools = tools_named({"read_file", "doc_read", "file_convert", "office_patch"});
  const std::vector<repos::MessageRecord> history{user("读一下"),       call("c1", "doc_read"), result("c1"),
                                                  call("c2", "file_convert"), result("c2", true),
                                                  user("再改一下报告.docx，谢谢")};
  EXPECT_EQ(expose("office", tools, history, deferral(true)), (std::vector<std::string>{"read_file", "doc_read"}));
  // Activated for the rest of the run, also when the office file is not named again.
  EXPECT_EQ(expose("office", tools, {user("继续")}, deferral(true)), (std::vector<std::string>{"read_file", "doc_read"}));

  // A single user message never triggers the office rule.
  const std::vector<repos::MessageRecord> single{call("c1", "doc_read"), result("c1"), user("看看 a.docx")};
  EXPECT_EQ(expose("office-single", tools, single, deferral(true)), (std::vector<std::string>{"read_file"}));
}

TEST(ToolExposure, ImageRuleActivatesImageEdit) {
  const ToolList tools = tools_named({"read_file", "image_edit"});
  const std::vector<std::pair<std::string, std::vector<repos::MessageRecord>>> holds = {
      {"kind", {user("edit this", {{"/u/a", "a", "IMAGE", 1, std::nullopt}})}},
      {"name", {user("edit this", {{"/u/x", "photo.JPG", "file", 1, std::nullopt}})}},
      {"text", {user("把 (cat.png) 调亮")}},
      {"tool", {user("先画"), call("c1", "image_generate"), result("c1"), user("再来")}},
  };
  for (const auto& [id, history] : holds) {
    EXPECT_EQ(expose("image-" + id, tools, history, deferral(true)),
              (std::vector<std::string>{"read_file", "image_edit"}))
        << id;
  }
  EXPECT_EQ(expose("image-none", tools, {user("edit this", {{"/u/a.txt", "a.txt", "file", 1, std::nullopt}})},
                   deferral(true)),
            (std::vector<std::string>{"read_file"}));
}

TEST(ToolExposure, RunningJobsAndSubagentsActivateTheirTools) {
  const ToolList tools = tools_named({"job_output", "job_list", "job_kill", "job_stdin", "await_subagents",
                                      "get_subagent_status", "kill_subagent"});
  EXPECT_EQ(expose("jobs", tools, {user("x")}, deferral(true), "execute", false, 2),
            (std::vector<std::string>{"job_output", "job_list", "job_kill", "job_stdin"}));

  register_background_subagent("sa-1", {"session-subagents", false, std::nullopt});
  EXPECT_EQ(expose("subagents", tools, {user("x")}, deferral(true)),
            (std::vector<std::string>{"job_output", "await_subagents", "get_subagent_status", "kill_subagent"}));
}

TEST(ToolExposure, FinishedSubagentsArePrunedAfterTenMinutes) {
  register_background_subagent("sa-keep", {"s-prune", true, 1'000'000});
  register_background_subagent("sa-run", {"s-prune", false, std::nullopt});
  EXPECT_EQ(count_running_background_subagents("s-prune", 1'000'000 + 599'999), 1u);
  update_background_subagent("sa-run", true, 1'000'000 + 599'999);
  EXPECT_EQ(count_running_background_subagents("s-prune", 1'000'000 + 599'999), 0u);
  // sa-keep is pruned at 600,000 ms; sa-run not yet.
  EXPECT_EQ(count_running_background_subagents("s-prune", 1'600'000), 0u);
  update_background_subagent("sa-keep", false, std::nullopt);  // gone: no effect
  update_background_subagent("sa-run", false, std::nullopt);
  EXPECT_EQ(count_running_background_subagents("s-prune", 1'600'000), 1u);
}

TEST(ToolExposure, SituationRulesOfTheRequest) {
  const ToolList tools = tools_named({"web_fetch", "extract_page_images", "search_tool_output", "observe_ui",
                                      "computer_advance", "present_plan", "mcp__srv__tool", "use_mcp_tool"});
  const std::vector<repos::MessageRecord> history{user("x")};
  EXPECT_EQ(expose("fetch-exec", tools, history, deferral(true)),
            (std::vector<std::string>{"web_fetch", "extract_page_images", "use_mcp_tool"}));
  EXPECT_EQ(expose("fetch-off", tools, history, deferral(true, false)), (std::vector<std::string>{"use_mcp_tool"}));
  EXPECT_EQ(expose("fetch-other", tools, history, deferral(true), "chat"), (std::vector<std::string>{"use_mcp_tool"}));
  EXPECT_EQ(expose("retrieve", tools, history, deferral(true, false, true)),
            (std::vector<std::string>{"search_tool_output", "use_mcp_tool"}));
  EXPECT_EQ(expose("cu", tools, history, deferral(true, false), "chat", true),
            (std::vector<std::string>{"observe_ui", "use_mcp_tool"}));
  EXPECT_EQ(expose("plan", tools, history, deferral(true), "plan"),
            (std::vector<std::string>{"present_plan", "use_mcp_tool"}));

  // An activated MCP tool stays hidden; a mention does not offer it either.
  const std::vector<std::string> activated{"mcp__srv__tool", "computer_advance"};
  agent_core::activate_deferred_tools("mcp-run", activated);
  EXPECT_EQ(expose("mcp-run", tools, {user("mcp__srv__tool")}, deferral(true, false), "chat"),
            (std::vector<std::string>{"computer_advance", "use_mcp_tool"}));
}

TEST(ToolExposure, DirectDiscoveryToolsAreAlwaysOfferedAndHiddenOnesNever) {
  tools_core::ExecutionHints direct;
  direct.discovery = tools_core::ToolDiscovery::direct;
  tools_core::ExecutionHints hidden;
  hidden.discovery = tools_core::ToolDiscovery::hidden;
  const ToolList tools{std::make_shared<NamedTool>("knowledge_workspace_read", plain_schema(), direct),
                       named("image_measure"), std::make_shared<NamedTool>("read_file", plain_schema(), hidden)};
  EXPECT_EQ(expose("direct", tools, {user("x")}, deferral(true), "chat"),
            (std::vector<std::string>{"knowledge_workspace_read"}));
  EXPECT_EQ(expose("direct-off", tools, {user("x")}, deferral(false), "chat"),
            (std::vector<std::string>{"knowledge_workspace_read", "image_measure"}));
}

TEST(ToolExposure, CatalogueCarriesCapabilitiesAndParameterText) {
  tools_core::ExecutionHints hints;
  hints.capability_ids = {"z.extra", "tolvane.settings"};
  hints.demand_gated = true;
  nlohmann::json schema = {{"type", "object"},
                           {"properties", {{"key", {{"type", "string"}, {"description", "the setting"}}}}}};
  const ToolList tools{std::make_shared<NamedTool>("manage_settings", schema, hints), named("doc_read")};
  const auto catalogue = build_tool_catalogue(tools);
  ASSERT_EQ(catalogue.size(), 2u);
  EXPECT_EQ(catalogue[0].capability_ids, (std::vector<std::string>{"tolvane.settings", "z.extra"}));
  EXPECT_TRUE(catalogue[0].demand_gated);
  EXPECT_TRUE(catalogue[0].deferrable);
  EXPECT_EQ(catalogue[0].parameter_text, "key: the setting");
  EXPECT_EQ(catalogue[1].capability_ids, (std::vector<std::string>{"tolvane.office"}));

  agent_core::store_tool_catalogue("cap-run", catalogue);
  const std::vector<std::string> office{"tolvane.office"};
  agent_core::activate_capability_tools("cap-run", office);
  EXPECT_EQ(agent_core::activated_tool_names("cap-run"), (std::set<std::string>{"doc_read"}));
  agent_core::clear_tool_exposure_state("cap-run");
  EXPECT_TRUE(agent_core::activated_tool_names("cap-run").empty());
}

// The parameter text: entries in walk order (properties, then items, then
// definitions), at most 8 levels, 256 entries and 4,095 bytes cut on a
// character boundary.
TEST(ToolExposure, SchemaTextWalksAndCaps) {
  nlohmann::json nested = nlohmann::json::object();
  for (int level = 10; level >= 1; --level) {
    nested = {{"properties", {{"p" + std::to_string(level), nested}}}};
  }
  nlohmann::json wide = {{"properties", nlohmann::json::object()}};
  std::string first_256;
  for (int i = 0; i < 300; ++i) {
    const std::string name = fmt::format("k{:03}", i);
    wide["properties"][name] = nlohmann::json::object();
    if (i < 256) first_256 += (i == 0 ? "" : "\n") + name;
  }
  const auto described = [](std::string text) {
    return nlohmann::json{{"properties", {{"a", {{"description", std::move(text)}}}, {"b", nlohmann::json::object()}}}};
  };
  const std::string e_acute = "\xC3\xA9";
  const std::vector<std::tuple<std::string, nlohmann::json, std::string>> cases = {
      {"walk order",
       {{"properties",
         {{"a", {{"description", "first"}, {"properties", {{"b", nlohmann::json::object()}}}}},
          {"list", {{"items", {{"properties", {{"c", {{"description", "x"}}}}}}}}}}},
        {"$defs", {{"d", {{"properties", {{"e", nlohmann::json::object()}}}}}}}},
       "a: first\nb\nlist\nc: x\ne"},
      {"an empty first name adds no line", {{"properties", {{"", nlohmann::json::object()}, {"b", nlohmann::json::object()}}}}, "b"},
      {"not an object", nlohmann::json::array({1, 2}), ""},
      {"eight levels", nested, "p1\np2\np3\np4\np5\np6\np7\np8"},
      {"256 entries", wide, first_256},
      {"cut after a whole character", described(std::string(4090, 'x') + e_acute + e_acute),
       "a: " + std::string(4090, 'x') + e_acute},
      {"cut before a split character", described(std::string(4091, 'x') + e_acute + e_acute),
       "a: " + std::string(4091, 'x')},
  };
  for (const auto& [name, schema, text] : cases) EXPECT_EQ(agent_core::collect_schema_text(schema), text) << name;
}

TEST(ToolExposure, TokenEndingTest) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"改一下报告.docx，谢谢", ".docx", true},
      {"see (report.PDF) now", ".pdf", true},
      {"file \"a.xlsx\"", ".xlsx", true},
      {"a.docx.bak", ".docx", false},
      {"report.docxfile", ".docx", false},
      {"看看 a.pptx。", ".pptx", true},
      {"x.png\u3000y", ".png", true},
      {"", ".png", false},
  };
  for (const auto& [text, suffix, hit] : cases)
    EXPECT_EQ(agent_core::text_has_token_ending_with(text, suffix), hit) << text;
}

TEST(ToolExposure, DeferralSwitchWords) {
  const std::vector<std::tuple<std::optional<std::string_view>, bool, bool>> cases = {
      {std::nullopt, true, false}, {std::nullopt, false, true}, {"  ", true, false}, {" TRUE ", true, true},
      {"on", true, true},          {"0", false, false},         {"enabled", false, false}};
  for (const auto& [value, intl, on] : cases)
    EXPECT_EQ(agent_core::tool_defer_enabled(value, intl), on) << value.value_or("<unset>") << intl;
}

TEST(ToolExposure, LatestUserRequestNamesAttachmentsNotInTheText) {
  const std::vector<repos::MessageRecord> history{
      user("old"), user("see Report.pdf", {{"/u/report.pdf", "report.pdf", "file", 1, std::nullopt},
                                           {"/u/b.png", "b.png", "image", 1, std::nullopt}})};
  EXPECT_EQ(agent_core::latest_user_request_text(history), "see Report.pdf\n/u/report.pdf\n/u/b.png");
  repos::MessageRecord internal = user("note");
  internal.source = "gate";
  EXPECT_EQ(agent_core::latest_user_request_text(std::vector<repos::MessageRecord>{internal}), "");
  // A newer message the user did not write is passed over.
  EXPECT_EQ(agent_core::latest_user_request_text(std::vector<repos::MessageRecord>{user("first"), user("second"), internal}),
            "second");
}

}  // namespace request_tool_exposure_test
}  // namespace hadrel::app::agent_tools
