#include <hadrel_core/session_todos.hpp>

#include <utility>

#include <hadrel_db/db_value.hpp>
#include <hadrel_repos/run_plans.hpp>
#include <hadrel_repos/run_plans_repo.hpp>
#include <hadrel_repos/session_side_records.hpp>

namespace hadrel::core {
namespace session_todos_detail {

constexpr std::string_view kLatestTopLevelRunSql =
    "SELECT run_id FROM agent_runs WHERE session_id = ? AND source NOT IN ('subagent', 'plan_step') "
    "ORDER BY created_at DESC, rowid DESC LIMIT 1";
constexpr std::string_view kAnyRunSql = "SELECT EXISTS(SELECT 1 FROM agent_runs WHERE session_id = ?)";
constexpr std::string_view kNewestPlanSql =
    "SELECT plan_id, run_id, session_id, generation, parent_plan_id, version, policy, depth, state, "
    "last_replan_reason, spec_json, created_at, updated_at FROM run_plans WHERE session_id = ? "
    "ORDER BY updated_at DESC, created_at DESC, plan_id DESC LIMIT 1";
constexpr std::string_view kSnapshotBySessionSql =
    "SELECT updated_at, snapshot_json FROM task_evidence_snapshots WHERE session_id = ?";
constexpr std::string_view kAllSnapshotsSql =
    "SELECT updated_at, snapshot_json FROM task_evidence_snapshots ORDER BY updated_at DESC";
constexpr std::string_view kSaveSnapshotSql =
    "INSERT INTO task_evidence_snapshots (session_id, updated_at, snapshot_json) VALUES (?, ?, ?) "
    "ON CONFLICT(session_id) DO UPDATE SET updated_at = excluded.updated_at, snapshot_json = excluded.snapshot_json";

using TodoList = std::vector<repos::TodoItem>;

TodoList todos_of_plan(const types::PlanSpecV2& plan) {
  TodoList items;
  items.reserve(plan.steps.size());
  for (const auto& step : plan.steps) {
    items.push_back(repos::TodoItem{step.id, step.title, std::string(todo_status_of_plan_step(step.status)),
                                    std::nullopt, std::nullopt});
  }
  return items;
}

db::DbResult<std::optional<std::string>> latest_top_level_run(db::DbConnection& conn, std::string_view session_id) {
  auto params = db::db_params(session_id);
  if (!params) return std::unexpected(std::move(params.error()));
  auto row = conn.query_row_cached(kLatestTopLevelRunSql, std::move(*params));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto run_id = (*row)->get_string(0);
  if (!run_id) return std::unexpected(std::move(run_id.error()));
  return std::move(*run_id);
}

db::DbResult<bool> session_has_runs(db::DbConnection& conn, std::string_view session_id) {
  auto params = db::db_params(session_id);
  if (!params) return std::unexpected(std::move(params.error()));
  auto row = conn.query_row_cached(kAnyRunSql, std::move(*params));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return false;
  auto exists = (*row)->get_i64(0);
  if (!exists) return std::unexpected(std::move(exists.error()));
  return *exists != 0;
}

db::DbResult<TodoList> todo_view(db::DbConnection& conn, std::string_view session_id) {
  auto run_id = latest_top_level_run(conn, session_id);
  if (!run_id) return std::unexpected(std::move(run_id.error()));
  if (*run_id) {
    auto plan = repos::get_run_plan(conn, **run_id);
    if (!plan) return std::unexpected(std::move(plan.error()));
    return *plan ? todos_of_plan((*plan)->spec) : TodoList{};
  }
  auto has_runs = session_has_runs(conn, session_id);
  if (!has_runs) return std::unexpected(std::move(has_runs.error()));
  // Only sub-agent or plan-step runs: their plans are not the session's to-dos.
  if (*has_runs) return TodoList{};

  auto newest = repos::decode_run_plan_row(conn, kNewestPlanSql, db::DbValue::text(std::string(session_id)));
  if (newest) {
    if (!newest->spec.steps.empty()) return todos_of_plan(newest->spec);
  } else if (newest.error().kind() != db::DbErrorKind::NotFound) {
    return std::unexpected(std::move(newest.error()));
  }
  return repos::get_session_todos(conn, session_id);
}

std::expected<TaskEvidenceEntry, std::string> decode_snapshot_row(const db::DbRow& row) {
  auto updated_at = row.get_i64(0);
  if (!updated_at) return std::unexpected(updated_at.error().text());
  auto text = row.get_string(1);
  if (!text) return std::unexpected(text.error().text());
  auto snapshot = repos::parse_task_evidence_snapshot(*text);
  if (!snapshot) return std::unexpected(std::move(snapshot.error().message));
  return TaskEvidenceEntry{*updated_at, std::move(*snapshot)};
}

}  // namespace session_todos_detail

std::string_view todo_status_of_plan_step(types::PlanStepStatus status) noexcept {
  switch (status) {
    case types::PlanStepStatus::pending:
    case types::PlanStepStatus::blocked:
      return "pending";
    case types::PlanStepStatus::in_progress:
      return "in_progress";
    case types::PlanStepStatus::completed:
      return "completed";
    case types::PlanStepStatus::skipped:
      return "cancelled";
  }
  return "pending";
}

std::expected<std::vector<repos::TodoItem>, std::string> get_session_todo_view(const CoreState& state,
                                                                               std::string_view session_id) {
  auto lock = core_db_lock(state);
  auto view = session_todos_detail::todo_view(lock.connection(), session_id);
  if (!view) return std::unexpected(view.error().text());
  return std::move(*view);
}

std::expected<std::optional<TaskEvidenceEntry>, std::string> get_task_evidence_snapshot(const CoreState& state,
                                                                                        std::string_view session_id) {
  auto lock = core_db_lock(state);
  auto params = db::db_params(session_id);
  if (!params) return std::unexpected(params.error().text());
  auto row = lock->query_row_cached(session_todos_detail::kSnapshotBySessionSql, std::move(*params));
  if (!row) return std::unexpected(row.error().text());
  if (!*row) return std::nullopt;
  auto entry = session_todos_detail::decode_snapshot_row(**row);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return std::move(*entry);
}

std::expected<std::vector<TaskEvidenceEntry>, std::string> list_task_evidence_snapshots(const CoreState& state) {
  auto lock = core_db_lock(state);
  auto rows = lock->query_rows(session_todos_detail::kAllSnapshotsSql);
  if (!rows) return std::unexpected(rows.error().text());
  std::vector<TaskEvidenceEntry> entries;
  entries.reserve(rows->size());
  for (const db::DbRow& row : *rows) {
    auto entry = session_todos_detail::decode_snapshot_row(row);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<void, std::string> save_task_evidence_snapshot(const CoreState& state,
                                                             const repos::TaskEvidenceSnapshot& snapshot) {
  const std::string text = repos::task_evidence_snapshot_to_json(snapshot);
  auto lock = core_db_lock(state);
  auto written = lock->execute_cached_with(session_todos_detail::kSaveSnapshotSql, snapshot.session_id,
                                           snapshot.updated_at, text);
  if (!written) return std::unexpected(written.error().text());
  return {};
}

}  // namespace hadrel::core
