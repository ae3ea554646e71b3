// Reading persisted run plans (`run_plans`): the session of a plan, and one
// row turned into a PersistedRunPlan with its JSON plan document, refusing a
// row whose control columns disagree with the document.
//
// Stateless functions over a caller-owned connection. Every call blocks on
// SQL on the calling thread: asynchronous callers run them on the blocking
// pool. parse_plan_spec_json is pure.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_db/db_value.hpp>
#include <hadrel_types/plan_checks.hpp>
#include <hadrel_types/shared_enums.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

// The full plan document stored in spec_json. The plan checks read the subset
// kept in types::PlanSpecV2; this record also holds the run, policy and the
// free-text lists.
struct PlanSpecV2 {
  std::uint32_t schema_version = 2;          // schemaVersion
  std::string plan_id;                       // planId
  std::optional<std::string> run_id;         // runId
  std::optional<std::string> parent_plan_id; // parentPlanId
  std::uint32_t version = 1;
  types::PlanningPolicy policy = types::PlanningPolicy::auto_;
  types::PlanningDepth depth = types::PlanningDepth::direct;
  std::string goal;
  std::vector<std::string> constraints;
  std::vector<std::string> assumptions;
  std::vector<std::string> unknowns;
  std::vector<types::PlanStepV2> steps;
  std::vector<std::string> risks;
  std::optional<std::string> change_reason;  // changeReason
};

struct PersistedRunPlan {
  std::string plan_id;
  std::string run_id;
  std::string session_id;
  std::int64_t generation = 0;
  std::optional<std::string> parent_plan_id;
  std::uint32_t version = 1;
  types::PlanningPolicy policy = types::PlanningPolicy::auto_;
  types::PlanningDepth depth = types::PlanningDepth::direct;
  types::PlanningState state = types::PlanningState::assessing;
  std::optional<std::string> last_replan_reason;
  PlanSpecV2 spec;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// The session of the stored plan; NotFound when there is none.
db::DbResult<std::string> lookup_run_plan_session(db::DbConnection& conn, std::string_view plan_id);

// Runs `select_sql` (one placeholder, bound to `param`) and reads its first
// row, whose columns must be plan_id, run_id, session_id, generation,
// parent_plan_id, version, policy, depth, state, last_replan_reason,
// spec_json, created_at, updated_at in that order. No row is NotFound.
db::DbResult<PersistedRunPlan> read_persisted_run_plan(db::DbConnection& conn, std::string_view select_sql,
                                                       db::DbValue param);

// The JSON document as an object (unknown keys skipped, repeated keys refused)
// or as an array in field order; missing fields take their defaults. A
// malformed document is a Conversion error.
db::DbResult<PlanSpecV2> parse_plan_spec_json(std::string_view text);

}  // namespace hadrel::repos
