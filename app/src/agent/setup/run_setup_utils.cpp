#include <hadrel_lib/agent/setup/run_setup_utils.hpp>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <hadrel_core/session_todos.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_lib/agent/setup/tool_exposure_record.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_repos/sessions.hpp>
#include <hadrel_util/stderr_line.hpp>

namespace hadrel::app::agent_setup {
namespace run_setup_utils_detail {

void append_seeded(std::vector<repos::TodoItem>& out, std::span<const types::PlanStepV2> steps) {
  for (const auto& step : steps) {
    out.push_back(repos::TodoItem{step.id, step.title, std::string(core::todo_status_of_plan_step(step.status)), std::nullopt, std::nullopt});
  }
}

}  // namespace run_setup_utils_detail

bool session_still_exists(const SessionAliveCheck& check) {
  if (check.cancel.is_cancelled() || check.connection == nullptr) return false;
  auto found = repos::get_session(*check.connection, check.session_id);
  return found && found->has_value();
}

std::string plan_snapshot_fallback_line(std::string_view message) {
  return "[planning] 忽略计划快照并重新评估: " + std::string(message);
}

void report_plan_snapshot_fallback(db::DbConnection& conn, std::string_view run_id, std::string_view session_id,
                                   std::string_view kind, std::string_view message) {
  util::write_stderr_line(plan_snapshot_fallback_line(message));
  auto journaled = repos::transition_agent_run(conn, run_id, session_id, kind, nlohmann::json{{"error", message}});
  if (!journaled) {
    util::write_stderr_line("[planning] 计划快照回退未写入运行账本: " + journaled.error().text());
  }
}

std::vector<repos::TodoItem> seed_todo_items(std::optional<std::span<const types::PlanStepV2>> first,
                                             std::span<const types::PlanStepV2> second) {
  std::vector<repos::TodoItem> out;
  if (first) run_setup_utils_detail::append_seeded(out, *first);
  run_setup_utils_detail::append_seeded(out, second);
  return out;
}

bool is_not_delegation_tool(std::string_view tool_name) {
  return std::ranges::find(kSubAgentToolNames, tool_name) == kSubAgentToolNames.end();
}

}  // namespace hadrel::app::agent_setup
