#include <hadrel_tools_core/types/agent_tool.hpp>

namespace hadrel::tools_core {

ExecutionHints AgentTool::execution_hints() const { return ExecutionHints{}; }

ToolEffectProfile AgentTool::effect_profile() const { return default_effect_profile(definition()); }

boost::asio::awaitable<ReceiptResult> AgentTool::read_receipt(MainDbOpening&, const ToolContext&) const {
  co_return ReceiptResult{std::nullopt};
}

boost::asio::awaitable<PermissionProfileResult> AgentTool::permission_profile(const nlohmann::json&,
                                                                              const ToolContext&) const {
  co_return permission_profile_from_definition(definition());
}

}  // namespace hadrel::tools_core
