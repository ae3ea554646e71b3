#include <hadrel_lib/agent/tools/builtin_tool_registry.hpp>

#include <algorithm>
#include <optional>

#include <hadrel_core/builtin_tool_policy.hpp>
#include <hadrel_lib/agent/tools/settings_tool.hpp>
#include <hadrel_lib/agent/tools/update_plan_tool.hpp>
#include <hadrel_agent_core/shell/written_files.hpp>
#include <hadrel_lib/tools/fs/file_tools.hpp>
#include <hadrel_lib/tools/jobs/job_tools.hpp>
#include <hadrel_lib/tools/shell/run_command_tool.hpp>
#include <hadrel_tools_core/steering_tools.hpp>
#include <hadrel_types/edition.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_tools {
namespace builtin_tool_registry_detail {

std::string tool_name(const ToolHandle& tool) { return tool->definition().name; }

// Schemas are kept as sorted JSON objects, so the members print in byte order.
nlohmann::json embedded_target_property() {
  return nlohmann::json{{"type", "string"},
                        {"enum", nlohmann::json::array({"embedded"})},
                        {"description", "仅内嵌 WebView。当前未连接系统浏览器，不要传 target=chrome。"}};
}

}  // namespace builtin_tool_registry_detail

namespace btr = builtin_tool_registry_detail;

void BuiltinToolMakers::add(std::string name, Maker maker) { makers_[std::move(name)] = std::move(maker); }

ToolHandle BuiltinToolMakers::make(std::string_view name) const {
  const auto found = makers_.find(name);
  if (found == makers_.end() || !found->second) return nullptr;
  return found->second();
}

// The file tools record what a session wrote in the same registry the shell
// tool reads, so an edit of the session's own file keeps no extra original.
tools_fs::FileToolPortsHandle production_file_tool_ports() {
  auto ports = std::make_shared<tools_fs::FileToolPorts>();
  ports->register_written_file = [](const std::string& session, const std::string& run, const std::string& path) {
    agent_core::register_written_file(session, run, path);
  };
  ports->is_session_artifact = [](const std::string& session, const std::string& path) {
    return agent_core::is_written_file(session, path);
  };
  return ports;
}

const BuiltinToolMakers& production_builtin_tool_makers() {
  static const BuiltinToolMakers makers = [] {
    BuiltinToolMakers m;
    const tools_fs::FileToolPortsHandle file_ports = production_file_tool_ports();
    m.add("read_file", tools_fs::make_read_file_tool);
    m.add("list_dir", tools_fs::make_list_dir_tool);
    m.add("write_file", [file_ports] { return tools_fs::make_write_file_tool(file_ports); });
    m.add("apply_edit", [file_ports] { return tools_fs::make_apply_edit_tool(file_ports); });
    m.add("glob_files", tools_fs::make_glob_files_tool);
    m.add("grep_files", tools_fs::make_grep_files_tool);
    m.add("finish", tools_core::make_finish_tool);
    m.add("think", tools_core::make_think_tool);
    m.add("set_goal", tools_core::make_set_goal_tool);
    m.add("update_plan", make_update_plan_tool);
    m.add("run_command", shell_tool::make_run_command_tool);
    m.add("job_output", jobs::make_job_output_tool);
    m.add("job_list", jobs::make_job_list_tool);
    m.add("job_kill", jobs::make_job_kill_tool);
    m.add("job_stdin", jobs::make_job_stdin_tool);
    m.add("manage_settings", make_production_settings_tool);
    return m;
  }();
  return makers;
}

bool tool_output_retrieve_enabled() {
  const std::optional<std::string> value = util::env_var("HADREL_TOOL_OUTPUT_RETRIEVE");
  if (!value) return false;
  const std::string word = util::ascii_lower(util::trim_unicode(*value));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

bool host_media_tools_enabled() { return util::env_var("HADREL_HOST_MEDIA_TOOLS") == std::optional<std::string>("1"); }

bool is_host_media_tool_name(std::string_view name) noexcept {
  return name == "image_edit" || name == "image_generate" || name == "video_generate";
}

BuiltinRegistrySwitches BuiltinRegistrySwitches::from_environment() {
  return BuiltinRegistrySwitches{types::is_intl_edition(), tool_output_retrieve_enabled(), host_media_tools_enabled()};
}

ToolList build_builtin_tool_registry(bool system_browser_connected) {
  return build_builtin_tool_registry_with(system_browser_connected, production_builtin_tool_makers(),
                                          BuiltinRegistrySwitches::from_environment());
}

ToolList build_builtin_tool_registry_with(bool system_browser_connected, const BuiltinToolMakers& makers,
                                          const BuiltinRegistrySwitches& switches) {
  const std::vector<std::string> optional_names = core::optional_tool_names(switches.intl_edition);

  ToolList tools;
  for (std::string_view name : kCoreToolNames) {
    if (ToolHandle tool = makers.make(name)) tools.push_back(std::move(tool));
  }
  if (switches.tool_output_retrieve) {
    if (ToolHandle retrieve = makers.make(kSearchToolOutputName)) {
      auto at = std::find_if(tools.begin(), tools.end(),
                             [](const ToolHandle& tool) { return btr::tool_name(tool) == "memory_get"; });
      tools.insert(at == tools.end() ? at : at + 1, std::move(retrieve));
    }
  }
  for (std::string_view name : kBrowserToolNames) {
    ToolHandle tool = makers.make(name);
    if (!tool) continue;
    tools.push_back(system_browser_connected ? std::move(tool) : embedded_only_browser_tool(std::move(tool)));
  }

  std::erase_if(tools, [&](const ToolHandle& tool) {
    return core::builtin_tool_allowed(btr::tool_name(tool), switches.intl_edition, optional_names) !=
           core::BuiltinToolAvailability::available;
  });
  if (switches.host_media_tools) {
    std::erase_if(tools, [](const ToolHandle& tool) { return is_host_media_tool_name(btr::tool_name(tool)); });
  }
  return tools;
}

void remove_tools_named(ToolList& tools, const std::function<bool(std::string_view)>& removed) {
  std::erase_if(tools, [&](const ToolHandle& tool) { return removed(btr::tool_name(tool)); });
}

void remove_tool_search(ToolList& tools) {
  remove_tools_named(tools, [](std::string_view name) { return name == "tool_search"; });
}

void remove_browser_tools(ToolList& tools) {
  remove_tools_named(tools, [](std::string_view name) { return name.starts_with("browser_"); });
}

void remove_browser_eval(ToolList& tools) {
  remove_tools_named(tools, [](std::string_view name) { return name == "browser_eval"; });
}

EmbeddedOnlyBrowserTool::EmbeddedOnlyBrowserTool(tools_core::ToolDefinition definition, ToolHandle inner)
    : definition_(std::move(definition)), inner_(std::move(inner)) {}

boost::asio::awaitable<tools_core::ReceiptResult> EmbeddedOnlyBrowserTool::read_receipt(
    tools_core::MainDbOpening& main_db, const tools_core::ToolContext& context) const {
  return inner_->read_receipt(main_db, context);
}

boost::asio::awaitable<tools_core::PermissionProfileResult> EmbeddedOnlyBrowserTool::permission_profile(
    const nlohmann::json& arguments, const tools_core::ToolContext& context) const {
  return inner_->permission_profile(arguments, context);
}

boost::asio::awaitable<tools_core::ToolOutput> EmbeddedOnlyBrowserTool::execute(
    nlohmann::json arguments, const tools_core::ToolContext& context) const {
  return inner_->execute(std::move(arguments), context);
}

ToolHandle embedded_only_browser_tool(ToolHandle tool) {
  tools_core::ToolDefinition definition = tool->definition();
  static const nlohmann::json::json_pointer target("/properties/target");
  if (!definition.input_schema.contains(target)) return tool;
  definition.input_schema[target] = btr::embedded_target_property();
  return std::make_shared<EmbeddedOnlyBrowserTool>(std::move(definition), std::move(tool));
}

}  // namespace hadrel::app::agent_tools
