// `update_plan`: the model declares how it works on the run's goal and
// reports progress. One call registers a direct decision, submits a brief or
// deep checklist, or re-submits the plan with changed statuses; the plan is
// merged with the run's active plan, driven through the planning transitions,
// stored with its "planning.updated" journal event, made the run's active
// plan and mirrored into the session's to-do list. Pure parts below are
// exposed for their tests; the tool keeps no state of its own.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <hadrel_tools_core/types/run_planning.hpp>
#include <hadrel_types/plan_checks.hpp>

namespace hadrel::repos {
struct TodoItem;
}
namespace hadrel::tools_core {
class AgentTool;
using ToolHandle = std::shared_ptr<const AgentTool>;
}  // namespace hadrel::tools_core

namespace hadrel::app::agent_tools {

inline constexpr std::string_view kUpdatePlanName = "update_plan";
inline constexpr std::string_view kUpdatePlanToolDescription =
    "Track dependent stages when useful; a checklist is optional. Understand the goal and approach first. Require "
    "nonempty steps[{title,status}] or decision=direct. One inProgress. Not a permission gate.";

tools_core::ToolHandle make_update_plan_tool();

// Loosely shaped step lists as plain step objects; "嵌套过深" or "必须是步骤数组".
std::expected<std::vector<nlohmann::json>, std::string> normalize_plan_steps(const nlohmann::json& raw, int depth = 0);

// New steps first, then the active plan's steps that no new step matched.
std::vector<types::PlanStepV2> merge_plan_steps(std::vector<types::PlanStepV2> steps,
                                                const std::optional<types::PlanSpecV2>& active);

// The decision a step list supports; "Always 策略不能使用 decision=direct" under that policy.
std::expected<types::PlanningDepth, std::string> effective_decision(types::PlanningDepth decision,
                                                                    const std::vector<types::PlanStepV2>& steps,
                                                                    types::PlanningPolicy policy);

// Decisions, goals, text lists and steps equal, step statuses ignored.
bool plan_content_equal(const types::PlanSpecV2& a, const types::PlanSpecV2& b);

// The planning transitions; the error is the planning error's text.
std::expected<void, std::string> submit_plan(tools_core::RunPlanningState& state, const types::PlanSpecV2& plan);
std::expected<void, std::string> start_execution(tools_core::RunPlanningState& state);
std::expected<void, std::string> request_replan(tools_core::RunPlanningState& state, std::string_view reason);
std::expected<tools_core::RunPlanningState, std::string> restore_active_plan(types::PlanningPolicy policy,
                                                                             const types::PlanSpecV2& plan,
                                                                             types::PlanningState target,
                                                                             std::optional<std::string> last_replan_reason);

// Completed items stay completed; only the first in-progress item keeps its status.
std::vector<repos::TodoItem> normalize_todo_update(const std::vector<repos::TodoItem>& previous,
                                                   std::vector<repos::TodoItem> items);

}  // namespace hadrel::app::agent_tools
