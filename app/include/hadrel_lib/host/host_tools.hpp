// Tools the desktop shell registers for the agent ("host tools"): their
// definitions as the shell sends them, the process-wide registry that keeps
// them in registration order, and the port that carries a call back to the
// shell. The registration commands and the shell exchange are not in this
// build: the registry stays empty unless filled directly, and without an
// installed port a host tool's permission check and call answer
// NOT_AVAILABLE_IN_BUILD. Safe for concurrent use.
#pragma once

#include <hadrel_tools_core/types/agent_tool.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hadrel::app {

struct HostToolDef {
  std::string name;
  std::string description;
  nlohmann::json input_schema = nlohmann::json::object();
  bool read_only = false;
  bool parallel_safe = false;
  bool high_risk = false;
  bool force_approval = false;
  std::optional<std::string> risk_tier;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> exposure;
  std::vector<std::string> capability_ids;
  bool demand_gated = false;
  bool enabled = true;
  bool delegate_allowed = false;
  std::vector<std::string> tags;
  bool blocks_until_user_action = false;  // ui.blocksUntilUserAction
  bool operator==(const HostToolDef&) const = default;
};

// Reads one definition from the shell's JSON object (unknown members are
// ignored); a missing required member or a member of the wrong type is an error.
std::expected<HostToolDef, std::string> parse_host_tool_def(const nlohmann::json& value);

class HostToolRegistry {
 public:
  HostToolRegistry();
  // A definition with the same name replaces the earlier one in its place.
  void insert(HostToolDef def);
  std::vector<HostToolDef> snapshot() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The registry of the process, created on first use.
std::shared_ptr<HostToolRegistry> host_tool_registry();
// The registered definitions, in registration order.
std::vector<HostToolDef> snapshot_host_tools();

// The shell side of a host tool call: its permission check and its execution.
class HostToolPort {
 public:
  virtual ~HostToolPort() = default;
  virtual boost::asio::awaitable<tools_core::PermissionProfileResult> permission_profile(
      const HostToolDef& def, const nlohmann::json& arguments, const tools_core::ToolContext& context) = 0;
  virtual boost::asio::awaitable<tools_core::ToolOutput> execute(const HostToolDef& def, nlohmann::json arguments,
                                                                 const tools_core::ToolContext& context) = 0;
};

// The port host tool calls go to; none until one is installed (none again with null).
void install_host_tool_port(std::shared_ptr<HostToolPort> port);
std::shared_ptr<HostToolPort> host_tool_port();

}  // namespace hadrel::app
