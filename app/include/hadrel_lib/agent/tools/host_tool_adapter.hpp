// A tool the desktop shell registered, offered to the model like a built-in
// tool: its definition and hints come from the registered definition, its
// permission check and call go to the host tool port. Adapters are immutable
// and may be shared by runs; the name intern table is process-wide, guarded
// by its own lock, and only grows.
#pragma once

#include <hadrel_lib/host/host_tools.hpp>
#include <hadrel_tools_core/types/tool_registry.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hadrel::app::agent_tools {

// The registered definitions whose `enabled` flag is set, in registration order.
std::vector<HostToolDef> list_enabled_host_tools(const std::vector<HostToolDef>& registered);
std::vector<HostToolDef> list_enabled_host_tools();

// The definition with the stored copy of the name; every adapter of one name shares that text.
std::pair<HostToolDef, std::string_view> intern_host_tool_name(HostToolDef def, std::string_view name);

// "0".."3", "R0"/"r0", "R2"/"r2", "R3"/"r3" give their level; anything else, and none, counts as 1.
std::uint8_t risk_tier_level(const std::optional<std::string>& tier);

// A desktop-copy tool's description gains the guidance to keep products in the workspace.
std::string host_tool_description(std::string_view name, const std::string& description);

class HostToolAdapter final : public tools_core::AgentTool {
 public:
  HostToolAdapter(HostToolDef def, std::string_view interned_name) : def_(std::move(def)), name_(interned_name) {}

  // Built from the registered definition the adapter keeps unchanged.
  std::optional<std::uint64_t> definition_version() const override { return 0; }
  tools_core::ToolDefinition definition() const override;
  tools_core::ExecutionHints execution_hints() const override;
  boost::asio::awaitable<tools_core::PermissionProfileResult> permission_profile(
      const nlohmann::json& arguments, const tools_core::ToolContext& context) const override;
  boost::asio::awaitable<tools_core::ToolOutput> execute(nlohmann::json arguments,
                                                         const tools_core::ToolContext& context) const override;

 private:
  HostToolDef def_;
  std::string_view name_;  // into the process-wide intern table
};

// An adapter for every enabled registered host tool.
std::vector<tools_core::ToolHandle> host_tool_adapters();

}  // namespace hadrel::app::agent_tools
