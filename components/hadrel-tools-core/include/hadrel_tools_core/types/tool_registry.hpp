// A run's tool table: the tools the run knows, found by name, and the
// definitions it offers the model. Immutable after construction; safe to share.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <hadrel_llm/llm_types.hpp>
#include <hadrel_tools_core/types/agent_tool.hpp>

namespace hadrel::tools_core {

using ToolHandle = std::shared_ptr<const AgentTool>;

class ToolRegistry {
 public:
  ToolRegistry() = default;
  explicit ToolRegistry(std::vector<ToolHandle> tools);

  // The first tool with that name (exact bytes), or null.
  ToolHandle find(std::string_view name) const;
  const std::vector<ToolHandle>& tools() const noexcept { return tools_; }
  // Each tool's name, in table order, as the table was built.
  const std::vector<std::string>& names() const noexcept { return names_; }

  // The definitions sent to the model, in table order; hidden tools are left out.
  std::vector<llm::LlmToolDef> exposed_tool_defs() const;

 private:
  std::vector<ToolHandle> tools_;
  std::vector<std::string> names_;
  std::vector<std::pair<std::string, ToolHandle>> by_name_;  // table order
};

}  // namespace hadrel::tools_core
