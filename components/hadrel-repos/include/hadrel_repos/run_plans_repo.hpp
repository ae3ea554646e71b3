// The run plans repository: a run's one plan (`run_plans`), read back and
// written together with a journal event, under the plan's life-cycle rules
// (which states may be stored, how a plan moves between them, how a revision
// replaces it).
//
// Stateless functions over a caller-owned connection; thread-safe as far as
// each connection is used by one thread at a time. Every call blocks on SQL
// on the calling thread: asynchronous callers run them on the blocking pool.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_repos/run_journal_entry.hpp>
#include <hadrel_repos/run_plans.hpp>
#include <hadrel_types/plan_checks.hpp>
#include <hadrel_types/shared_enums.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::repos {

// What a plan writer hands over.
struct RunPlanWrite {
  std::string run_id{};
  std::string session_id{};
  types::PlanSpecV2 spec{};
  std::optional<std::string> last_replan_reason{};  // required for replanning
  std::int64_t generation = 0;                      // the run generation the writer acts for
  types::PlanningState state = types::PlanningState::ready;
};

// The identity of a run's stored plan as the write checks it.
struct RunPlanHead {
  std::string plan_id{};
  std::int64_t version = 0;
  std::string state{};  // as stored

  bool operator==(const RunPlanHead&) const = default;
};

// The run's plan; absent when it has none. A row that does not decode is an error.
db::DbResult<std::optional<RunPlanRecord>> get_run_plan(db::DbConnection& conn, std::string_view run_id);

// NotFound when the run has no plan.
db::DbResult<RunPlanHead> get_run_plan_head(db::DbConnection& conn, std::string_view run_id);

// Stores the plan and appends one `event_type` journal event with `payload`,
// both in one transaction, and returns the event. Validation failures are
// InvalidParameter with fixed messages, among them:
//   "run_id must not be empty", "session_id must not be empty", the plan's own
//   validation message, "an active plan cannot use a pre-plan/bypass state",
//   "replanning state requires last_replan_reason",
//   "PlanSpecV2.run_id is required" (a plan without runId could never be read back),
//   "PlanSpecV2.run_id does not match RunPlanWrite.run_id",
//   "agent run does not exist", "run_id does not belong to session_id",
//   "stale run generation", "parent plan must exist in the same session",
//   "a revision must retain the active plan_id",
//   "a settled plan cannot be reopened by a revision",
//   "a revised plan requires change_reason",
//   "plan snapshot conflict: stale/changed version, plan identity, or state regression".
// Database errors are returned unchanged. After any failure nothing of the
// write is kept. Busy errors are not retried.
db::DbResult<RunEventRecord> upsert_run_plan(db::DbConnection& conn, RunPlanWrite write, std::string_view event_type,
                                             nlohmann::json payload);

}  // namespace hadrel::repos
