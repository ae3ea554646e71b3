#include <hadrel_agent_core/policy/tool_call_policy.hpp>

#include <algorithm>
#include <array>

namespace hadrel::agent_core {
namespace tool_call_policy_detail {

constexpr std::array<std::string_view, 48> kReadOnlyTools = {
    "web_fetch",           "extract_page_images", "web_search",        "fetch_url",          "http_get",
    "search",              "read_file",           "list_dir",          "list_directory",     "grep_files",
    "glob_files",          "memory_search",       "memory_get",        "search_tool_output", "list_automations",
    "knowledge_search",    "knowledge_graph_query", "local_wiki_overview", "local_wiki_search", "local_wiki_get_page",
    "wiki_search",         "wiki_get_page",       "doc_read",          "pdf_read",           "ocr",
    "inspect_image",       "system_info",         "get_location",      "observe_ui",         "search_ui",
    "expand_ui",           "inspect_ui",          "read_text",         "find_roots",         "wait_for",
    "get_subagent_status", "await_subagents",     "job_output",        "job_list",           "browser_snapshot",
    "browser_get_text",    "browser_wait",        "browser_tab_list",  "browser_downloads",  "tolvane_kb_overview",
    "tolvane_kb_search",   "tolvane_kb_retrieve", "tolvane_kb_read"};

}  // namespace tool_call_policy_detail

bool is_readonly_tool(std::string_view tool_name) noexcept {
  const auto& names = tool_call_policy_detail::kReadOnlyTools;
  return std::find(names.begin(), names.end(), tool_name) != names.end();
}

std::optional<std::string> mode_refusal(std::string_view permission_mode, std::string_view run_mode, bool read_only) {
  if (read_only) return std::nullopt;
  if (permission_mode == "explore") {
    return "当前为探索模式（只读），不能执行写操作或非只读工具。permission_rules 的 allow 也不能放行。";
  }
  if (run_mode == "plan") return "当前为规划模式（只读），不能执行写操作。请先用 present_plan 呈现计划。";
  return std::nullopt;
}

}  // namespace hadrel::agent_core
