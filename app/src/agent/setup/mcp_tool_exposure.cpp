#include <hadrel_lib/agent/setup/mcp_tool_exposure.hpp>

#include <hadrel_core/history_visibility.hpp>
#include <hadrel_util/text.hpp>

#include <map>
#include <set>
#include <tuple>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_setup {

std::uint64_t mcp_budget_value(const std::optional<std::string>& value, std::uint64_t fallback) {
  if (!value) return fallback;
  const auto parsed = util::parse_plus_decimal_u64(util::trim_unicode(*value));
  return parsed ? *parsed : fallback;
}

McpBudgets McpBudgets::from_environment() {
  return McpBudgets{mcp_budget_value(util::env_var("HADREL_MCP_DIRECT_MAX_TOOLS"), kDefaultMcpDirectMaxTools),
                    mcp_budget_value(util::env_var("HADREL_MCP_DIRECT_MAX_SCHEMA_BYTES"), kDefaultMcpDirectMaxSchemaBytes)};
}

std::string mcp_server_key(std::string_view name) {
  constexpr std::string_view prefix = "mcp__";
  if (!name.starts_with(prefix)) return "_unknown";
  const std::string_view rest = name.substr(prefix.size());
  const std::size_t end = rest.find("__");
  if (end == std::string_view::npos) return "_unknown";
  return std::string(rest.substr(0, end));
}

McpExposure select_mcp_tools(const std::vector<McpManagerTool>& available, std::vector<tools_core::ToolHandle> meta,
                             bool deferred, const McpBudgets& budgets) {
  McpExposure out;
  auto& f = out.figures;
  f.max_direct_tools = budgets.max_tools;
  f.max_schema_bytes = budgets.max_schema_bytes;
  f.available = available.size();
  for (const auto& t : available) f.available_schema_bytes += t.schema_bytes;
  if (deferred) {
    f.mode = McpExposureMode::explicit_deferred;
    f.omitted = f.available;
    f.meta = meta.size();
    out.tools = std::move(meta);
    return out;
  }
  std::map<std::string, std::vector<std::size_t>> by_server;
  for (std::size_t i = 0; i < available.size(); ++i) {
    by_server[mcp_server_key(available[i].tool ? available[i].tool->definition().name : std::string())].push_back(i);
  }
  std::map<std::string, std::size_t> cursor;
  std::vector<std::size_t> selected;
  bool full = budgets.max_tools != 0 && selected.size() >= budgets.max_tools;
  while (!full) {
    bool visited = false;
    for (const auto& [key, positions] : by_server) {
      std::size_t& next = cursor[key];
      if (next >= positions.size()) continue;
      visited = true;
      const std::size_t pos = positions[next++];
      const std::uint64_t bytes = available[pos].schema_bytes;
      if (budgets.max_schema_bytes == 0 || f.direct_schema_bytes + bytes <= budgets.max_schema_bytes) {
        selected.push_back(pos);
        f.direct_schema_bytes += bytes;
        if (budgets.max_tools != 0 && selected.size() >= budgets.max_tools) {
          full = true;
          break;
        }
      }
    }
    if (!visited) break;
  }
  for (std::size_t pos : selected) out.tools.push_back(available[pos].tool);
  f.selected_direct = selected.size();
  f.omitted = f.available - f.selected_direct;
  if (f.selected_direct < f.available) {
    f.mode = McpExposureMode::budgeted;
    f.meta = meta.size();
    for (auto& m : meta) out.tools.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> plugin_input_baseline(const std::vector<repos::MessageRecord>& messages,
                                               const std::optional<std::string>& input_message_id) {
  std::vector<std::string> out;
  for (auto it = messages.rbegin(); it != messages.rend() && out.size() < kPluginInputBaselineLimit; ++it) {
    if (input_message_id && it->id == *input_message_id) continue;
    if (!core::is_user_authored_message(it->role, it->source, it->content)) continue;
    out.push_back(it->id);
  }
  return out;
}

std::vector<McpManagerTool> available_mcp_tools(RunMcpPort* port) {
  std::vector<McpManagerTool> out;
  if (!port) return out;
  for (auto& server : port->read_servers()) {
    if (server.status != "running" || !server.connected) continue;
    for (auto& tool : server.tools) out.push_back(std::move(tool));
  }
  return out;
}

}  // namespace hadrel::app::agent_setup
#pragma GCC diagnostic pop
