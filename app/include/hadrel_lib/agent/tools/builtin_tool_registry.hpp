// The built-in tool list every run and every child run starts from, in the
// order tools are later offered to the model and searched, and the small list
// edits that run set-up applies to it.
//
// A tool whose implementation is not part of this build is absent from the
// list (never a stand-in that pretends to work); the relative order of the
// tools present is always the fixed order below. Pure apart from reading the
// environment switches; thread-safe.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_tools_core/types/tool_registry.hpp>

namespace hadrel::app::agent_tools {

using tools_core::ToolHandle;
using ToolList = std::vector<ToolHandle>;

inline constexpr std::array<std::string_view, 53> kCoreToolNames = {
    "update_todos",    "task",           "think",          "present_plan",      "update_plan",
    "list_dir",        "read_file",      "write_file",     "apply_edit",        "file_change",
    "delete_file",     "copy_to_desktop", "grep_files",    "glob_files",        "run_command",
    "job_output",      "job_list",       "job_kill",       "job_stdin",         "system_info",
    "get_location",    "web_fetch",      "web_search",     "extract_page_images", "ocr",
    "inspect_image",   "image_measure",  "finish",         "remember",          "memory_search",
    "memory_get",      "memory_rule_query", "memory_rule_propose", "memory_update", "memory_forget",
    "memory_link",     "set_goal",       "manage_session", "manage_extension",  "manage_im_channel",
    "discover_extensions", "manage_settings", "save_skill", "ask_user",         "tool_search",
    "schedule_task",   "list_automations", "manage_automation", "delegate_task", "delegate_tasks",
    "await_subagents", "get_subagent_status", "kill_subagent"};

inline constexpr std::array<std::string_view, 24> kBrowserToolNames = {
    "browser_open",       "browser_navigate",     "browser_snapshot",  "browser_get_text",  "browser_click",
    "browser_type",       "browser_press",        "browser_hover",     "browser_select",    "browser_scroll_to",
    "browser_scroll",     "browser_back",         "browser_forward",   "browser_reload",    "browser_wait",
    "browser_eval",       "browser_screenshot",   "browser_webmcp_list", "browser_webmcp_invoke", "browser_tab_list",
    "browser_tab_select", "browser_downloads",    "browser_request_help", "browser_advance"};

inline constexpr std::string_view kSearchToolOutputName = "search_tool_output";

// The implementations of this build, by tool name. A maker returns a fresh
// tool (with fresh state where the tool keeps any).
class BuiltinToolMakers {
 public:
  using Maker = std::function<ToolHandle()>;
  void add(std::string name, Maker maker);
  // The new tool, or null when the build has no such tool.
  ToolHandle make(std::string_view name) const;

 private:
  std::map<std::string, Maker, std::less<>> makers_;
};

// The built-in tools implemented so far: finish, think, set_goal, the file
// tools, run_command, the job tools and manage_settings.
const BuiltinToolMakers& production_builtin_tool_makers();

struct BuiltinRegistrySwitches {
  bool intl_edition = false;
  bool tool_output_retrieve = false;  // HADREL_TOOL_OUTPUT_RETRIEVE
  bool host_media_tools = false;      // HADREL_HOST_MEDIA_TOOLS
  static BuiltinRegistrySwitches from_environment();
};

// HADREL_TOOL_OUTPUT_RETRIEVE trimmed and lower-cased is "1", "on", "yes" or "true".
bool tool_output_retrieve_enabled();
// HADREL_HOST_MEDIA_TOOLS is exactly "1".
bool host_media_tools_enabled();
// "image_edit", "image_generate", "video_generate".
bool is_host_media_tool_name(std::string_view name) noexcept;

// The production list; never fails.
ToolList build_builtin_tool_registry(bool system_browser_connected);
ToolList build_builtin_tool_registry_with(bool system_browser_connected, const BuiltinToolMakers& makers,
                                          const BuiltinRegistrySwitches& switches);

// Each keeps the order of the entries it leaves.
void remove_tool_search(ToolList& tools);
void remove_browser_tools(ToolList& tools);  // every name beginning "browser_"
void remove_browser_eval(ToolList& tools);
void remove_tools_named(ToolList& tools, const std::function<bool(std::string_view)>& removed);

// A browser tool whose `target` may only name the embedded page: its own
// definition with the target property replaced; every other operation is the
// wrapped tool's.
class EmbeddedOnlyBrowserTool final : public tools_core::AgentTool {
 public:
  EmbeddedOnlyBrowserTool(tools_core::ToolDefinition definition, ToolHandle inner);
  tools_core::ToolDefinition definition() const override { return definition_; }
  tools_core::ExecutionHints execution_hints() const override { return inner_->execution_hints(); }
  // Its own definition is fixed; the hints are the wrapped tool's.
  std::optional<std::uint64_t> definition_version() const override { return inner_->definition_version(); }
  tools_core::ToolEffectProfile effect_profile() const override { return inner_->effect_profile(); }
  boost::asio::awaitable<tools_core::ReceiptResult> read_receipt(tools_core::MainDbOpening& main_db,
                                                                 const tools_core::ToolContext& context) const override;
  boost::asio::awaitable<tools_core::PermissionProfileResult> permission_profile(
      const nlohmann::json& arguments, const tools_core::ToolContext& context) const override;
  boost::asio::awaitable<tools_core::ToolOutput> execute(nlohmann::json arguments,
                                                         const tools_core::ToolContext& context) const override;

 private:
  tools_core::ToolDefinition definition_;
  ToolHandle inner_;
};

// The tool wrapped for the embedded page when its schema has "/properties/target";
// the tool itself otherwise.
ToolHandle embedded_only_browser_tool(ToolHandle tool);

}  // namespace hadrel::app::agent_tools
