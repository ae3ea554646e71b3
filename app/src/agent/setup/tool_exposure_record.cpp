#include <hadrel_lib/agent/setup/tool_exposure_record.hpp>

#include <hadrel_agent_core/context/runtime_observation.hpp>
#include <hadrel_lib/agent/setup/run_skill_set.hpp>
#include <hadrel_util/log.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace hadrel::app::agent_setup {
namespace tool_exposure_detail {

constexpr std::array<std::string_view, 5> kDefaultSuites = {"core", "office", "browser", "computer_use", "shell"};
constexpr std::array<std::string_view, 3> kAutomationTools = {"schedule_task", "list_automations", "manage_automation"};

std::string name_of(const tools_core::ToolHandle& tool) { return tool ? tool->definition().name : std::string(); }

template <class Keep>
void keep_only(std::vector<tools_core::ToolHandle>& tools, Keep keep) {
  std::erase_if(tools, [&](const tools_core::ToolHandle& t) { return !keep(name_of(t)); });
}

nlohmann::ordered_json optional_number(const std::optional<std::uint64_t>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace tool_exposure_detail

using namespace tool_exposure_detail;

std::string_view mcp_mode_name(McpExposureMode mode) {
  switch (mode) {
    case McpExposureMode::direct_all: return "direct_all";
    case McpExposureMode::budgeted: return "budgeted";
    case McpExposureMode::explicit_deferred: return "explicit_deferred";
  }
  return "direct_all";
}

std::string_view exposure_mode_word(McpExposureMode mode) {
  switch (mode) {
    case McpExposureMode::direct_all: return "direct_complete";
    case McpExposureMode::budgeted: return "mcp_budget_overflow";
    case McpExposureMode::explicit_deferred: return "explicit_deferred";
  }
  return "direct_complete";
}

nlohmann::ordered_json tool_exposure_payload(const ToolExposureRecord& r) {
  nlohmann::ordered_json out;
  out["registeredToolCount"] = r.registered_tool_count;
  out["directToolCount"] = optional_number(r.direct_tool_count);
  out["reachableToolCount"] = r.reachable_tool_count;
  out["registeredSchemaBytesBeforeDescriptionCompression"] = r.registered_schema_bytes;
  out["directSchemaBytesBeforeDescriptionCompression"] = optional_number(r.direct_schema_bytes);
  out["toolDeferEnabled"] = r.tool_defer;
  out["getLocationRegistered"] = r.get_location_registered;
  out["getLocationDirect"] = r.get_location_direct ? nlohmann::ordered_json(*r.get_location_direct) : nlohmann::ordered_json(nullptr);
  out["browserAgentEnabled"] = r.browser_agent;
  out["browserEvalEnabled"] = r.browser_eval;
  out["korrinReady"] = r.korrin_ready;
  out["hostToolCount"] = r.host_tool_count;
  out["qelHostToolCount"] = r.qel_host_tool_count;
  out["qelKnowledgeToolCount"] = r.qel_knowledge_tool_count;
  out["mcpMode"] = mcp_mode_name(r.mcp.mode);
  out["mcpAvailableToolCount"] = r.mcp.available;
  out["mcpSelectedDirectToolCount"] = r.mcp.selected_direct;
  out["mcpDirectToolCount"] = r.mcp_direct_tool_count;
  out["mcpOmittedToolCount"] = r.mcp.omitted;
  out["mcpSelectedMetaToolCount"] = r.mcp.meta;
  out["mcpMetaToolCount"] = r.mcp_meta_tool_count;
  out["mcpAvailableSchemaBytes"] = r.mcp.available_schema_bytes;
  out["mcpDirectSchemaBytes"] = r.mcp.direct_schema_bytes;
  out["mcpMaxDirectTools"] = r.mcp.max_direct_tools;
  out["mcpMaxSchemaBytes"] = r.mcp.max_schema_bytes;
  return out;
}

std::string_view tool_suite_of_name(std::string_view name) {
  if (name.starts_with("office_") || name == "create_pdf" || name == "create_docx" || name == "create_xlsx" ||
      name == "create_pptx") {
    return "office";
  }
  if (name.starts_with("browser_")) return "browser";
  if (name.starts_with("cu_") || name.starts_with("computer_use") || name == "find_roots" || name == "observe_ui" ||
      name == "act_ui") {
    return "computer_use";
  }
  if (name == "run_command") return "shell";
  return "core";
}

std::map<std::string, std::string> unavailable_capabilities(const std::vector<ProductCapability>& table,
                                                            const std::array<std::uint8_t, 5>& ocr_support,
                                                            const std::vector<std::string>& host_tool_names) {
  std::map<std::string, std::string> out;
  const std::set<std::string> host(host_tool_names.begin(), host_tool_names.end());
  for (const auto& entry : table) {
    if (host.contains(entry.name)) continue;
    if (entry.availability == 0) out[entry.name] = "profileDisabled";
    if (entry.availability == 1) out[entry.name] = "marketServiceUnavailable";
  }
  for (std::size_t i = 0; i < kOcrProductParameters.size(); ++i) {
    if (ocr_support[i] == 2) break;
    if (ocr_support[i] == 0) out[std::string(kOcrProductParameters[i])] = "productParameterUnsupported";
  }
  return out;
}

ToolExposureResult finish_tool_exposure(std::vector<tools_core::ToolHandle> tools, const ToolExposureInput& in) {
  ToolExposureResult out;
  // 1. Knowledge tools of a bound run.
  if (in.binding && in.host) {
    for (auto& t : in.host->knowledge_tools(*in.binding)) tools.push_back(std::move(t));
  }
  // 2. Host tools.
  std::vector<std::string> host_names;
  if (in.host) {
    if (auto host = in.host->host_tools()) {
      for (auto& t : *host) {
        host_names.push_back(name_of(t));
        tools.push_back(std::move(t));
      }
    }
  }
  // 3. Unavailable capabilities.
  if (in.host) {
    out.unavailable = unavailable_capabilities(in.host->capability_table(), in.host->ocr_support(), host_names);
  }
  // 4. The skill set learns them; use_skill goes last.
  if (in.skills) {
    in.skills->set_unavailable(out.unavailable);
    if (in.skill_port) {
      if (auto use_skill = in.skill_port->use_skill_tool(in.locale, in.tool_output_budget, in.skills)) {
        tools.push_back(std::move(use_skill));
      }
    }
  }
  // 5. Sub-agent tools.
  if (!in.subagents) {
    keep_only(tools, [](const std::string& name) {
      return std::find(kSubAgentToolNames.begin(), kSubAgentToolNames.end(), name) == kSubAgentToolNames.end();
    });
  }
  // 6. Tool suites.
  std::set<std::string, std::less<>> suites(in.tool_suites.begin(), in.tool_suites.end());
  if (suites.empty()) suites.insert(kDefaultSuites.begin(), kDefaultSuites.end());
  keep_only(tools, [&](const std::string& name) { return suites.contains(tool_suite_of_name(name)); });
  // 7. Scheduled runs outside the international edition.
  if (in.source == types::RunSource::scheduler && !in.intl_edition) {
    keep_only(tools, [](const std::string& name) {
      return name != "ask_user" && name != "schedule_task" && name != "manage_automation";
    });
  }
  // 8. Counts over the final list.
  ToolExposureRecord& r = out.record;
  const std::set<std::string> host(host_names.begin(), host_names.end());
  for (const auto& t : tools) {
    const auto d = t->definition();
    r.registered_schema_bytes += d.name.size() + d.description.size() + d.input_schema.dump().size();
    if (host.contains(d.name)) {
      ++r.host_tool_count;
      if (d.name.starts_with("qel_")) ++r.qel_host_tool_count;
      if (d.name.starts_with("qel_kb_")) ++r.qel_knowledge_tool_count;
    }
    if (d.name.starts_with("mcp__")) ++r.mcp_direct_tool_count;
    if (d.name == "use_mcp_tool" || d.name == "search_mcp_tool") ++r.mcp_meta_tool_count;
    if (d.name == "get_location") r.get_location_registered = true;
  }
  // 9. The record.
  const std::uint64_t n = tools.size();
  r.registered_tool_count = n;
  r.tool_defer = in.tool_defer;
  if (!in.tool_defer) {
    r.direct_tool_count = n;
    r.direct_schema_bytes = r.registered_schema_bytes;
    r.get_location_direct = r.get_location_registered;
  }
  r.reachable_tool_count = n + in.mcp.omitted < n ? UINT64_MAX : n + in.mcp.omitted;
  r.browser_agent = in.browser_agent;
  r.browser_eval = in.browser_eval;
  r.korrin_ready = in.korrin_ready;
  r.mcp = in.mcp;
  // 10. The observation.
  agent_core::RuntimeObservation observation;
  observation.first_id = in.run_id;
  observation.second_id = in.session_id;
  observation.kind = "tool_exposure";
  observation.code = std::string(exposure_mode_word(in.mcp.mode));
  observation.payload = tool_exposure_payload(r);
  observation.flag = true;
  agent_core::dispatch_runtime_observation(std::move(observation));
  // 11. The log line.
  util::logger("tolvane::agent")
      ->info("tool exposure run={} registered={} raw_schema_bytes={} host={} qel={} qel_kb={} mcp_mode={} "
             "mcp_available={} mcp_direct={} mcp_omitted={} mcp_meta={}",
             in.run_id, n, r.registered_schema_bytes, r.host_tool_count, r.qel_host_tool_count,
             r.qel_knowledge_tool_count, mcp_mode_name(in.mcp.mode), in.mcp.available, in.mcp.selected_direct,
             in.mcp.omitted, r.mcp_meta_tool_count);
  // 12. Automation tools.
  if (in.scheduled_task_port) {
    out.automation_tools = std::all_of(kAutomationTools.begin(), kAutomationTools.end(), [&](std::string_view name) {
      return std::any_of(tools.begin(), tools.end(), [&](const auto& t) { return name_of(t) == name; });
    });
  }
  out.tools = std::move(tools);
  return out;
}

}  // namespace hadrel::app::agent_setup
