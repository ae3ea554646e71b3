// The catalogue order of a run's tool table: the definitions of the
// registered tools in registry order, the position of each name in them, and
// the table put back into that order after tools were added to it, so that
// its fingerprint stays comparable from one request to the next. Plain functions.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <hadrel_llm/llm_types.hpp>
#include <hadrel_tools_core/types/tool_registry.hpp>

namespace hadrel::tools_core {

using ToolOrderMap = std::unordered_map<std::string, std::size_t>;

// One "function" definition per registered tool, in order; hidden tools are left out.
std::vector<llm::LlmToolDef> collect_tool_definitions(std::span<const ToolHandle> tools);

// Name -> position from 0; a repeated name keeps its last position.
ToolOrderMap index_tool_order(std::span<const llm::LlmToolDef> definitions);

// Stable: mapped tools by position, then the unmapped ones in the order they had.
void sort_tools_by_catalogue_order(std::vector<llm::LlmToolDef>& table, const ToolOrderMap& order);

}  // namespace hadrel::tools_core
