#include <hadrel_lib/agent/tools/host_tool_adapter.hpp>

#include <fmt/format.h>

#include <mutex>
#include <set>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_tools {
namespace host_tool_adapter_detail {

constexpr std::string_view kDesktopGuidance = "仅当用户明确要求放到桌面/复制到桌面时使用；默认把产物留在工作区 outputs/，禁止 cp/copy 用户桌面。";

std::string host_port_missing_text() {
  return "NOT_AVAILABLE_IN_BUILD: the host tool port is not available in this build";
}

struct InternTable {
  std::mutex mutex;
  std::set<std::string, std::less<>> names;  // guarded by mutex; nodes never move or go
};

InternTable& intern_table() {
  static InternTable table;
  return table;
}

bool is_desktop_copy_tool(std::string_view name) {
  return name == "copy_to_desktop" || name == "qel_copy_to_desktop" || name.ends_with("_copy_to_desktop");
}

}  // namespace host_tool_adapter_detail

using namespace host_tool_adapter_detail;

std::vector<HostToolDef> list_enabled_host_tools(const std::vector<HostToolDef>& registered) {
  std::vector<HostToolDef> out;
  for (const auto& def : registered) {
    if (def.enabled) out.push_back(def);
  }
  return out;
}

std::vector<HostToolDef> list_enabled_host_tools() { return list_enabled_host_tools(snapshot_host_tools()); }

std::pair<HostToolDef, std::string_view> intern_host_tool_name(HostToolDef def, std::string_view name) {
  auto& table = intern_table();
  std::lock_guard lock(table.mutex);
  auto it = table.names.find(name);
  if (it == table.names.end()) it = table.names.emplace(name).first;
  return {std::move(def), std::string_view(*it)};
}

std::uint8_t risk_tier_level(const std::optional<std::string>& tier) {
  if (!tier) return 1;
  const std::string& t = *tier;
  if (t.size() == 1 && t[0] >= '0' && t[0] <= '3') return static_cast<std::uint8_t>(t[0] - '0');
  if (t == "R0" || t == "r0") return 0;
  if (t == "R2" || t == "r2") return 2;
  if (t == "R3" || t == "r3") return 3;
  return 1;
}

std::string host_tool_description(std::string_view name, const std::string& description) {
  if (!is_desktop_copy_tool(name)) return description;
  const bool says_default = description.find("默认") != std::string::npos &&
                            (description.find("outputs") != std::string::npos || description.find("工作区") != std::string::npos);
  if (says_default) return description;
  return fmt::format("{} {}", description, kDesktopGuidance);
}

tools_core::ToolDefinition HostToolAdapter::definition() const {
  tools_core::ToolDefinition d;
  d.name = std::string(name_);
  d.description = host_tool_description(name_, def_.description);
  d.input_schema = def_.input_schema;
  d.read_only = def_.read_only;
  d.destructive = def_.high_risk || risk_tier_level(def_.risk_tier) >= 2;
  d.idempotent = def_.read_only && def_.parallel_safe && !def_.blocks_until_user_action;
  return d;
}

tools_core::ExecutionHints HostToolAdapter::execution_hints() const {
  tools_core::ExecutionHints hints;
  if (def_.exposure == "direct") {
    hints.discovery = tools_core::ToolDiscovery::direct;
  } else if (def_.exposure == "hidden") {
    hints.discovery = tools_core::ToolDiscovery::hidden;
  }
  hints.capability_ids = def_.capability_ids;
  hints.demand_gated = def_.demand_gated;
  return hints;
}

boost::asio::awaitable<tools_core::PermissionProfileResult> HostToolAdapter::permission_profile(
    const nlohmann::json& arguments, const tools_core::ToolContext& context) const {
  auto port = host_tool_port();
  if (!port) co_return std::unexpected(tools_core::tool_output_error(host_port_missing_text()));
  auto checking = port->permission_profile(def_, arguments, context);
  co_return co_await std::move(checking);
}

boost::asio::awaitable<tools_core::ToolOutput> HostToolAdapter::execute(nlohmann::json arguments,
                                                                        const tools_core::ToolContext& context) const {
  auto port = host_tool_port();
  if (!port) co_return tools_core::tool_output_error(host_port_missing_text());
  auto running = port->execute(def_, std::move(arguments), context);
  co_return co_await std::move(running);
}

std::vector<tools_core::ToolHandle> host_tool_adapters() {
  std::vector<tools_core::ToolHandle> out;
  for (auto& def : list_enabled_host_tools()) {
    std::string name = def.name;
    auto [kept, interned] = intern_host_tool_name(std::move(def), name);
    out.push_back(std::make_shared<HostToolAdapter>(std::move(kept), interned));
  }
  return out;
}

}  // namespace hadrel::app::agent_tools
#pragma GCC diagnostic pop
