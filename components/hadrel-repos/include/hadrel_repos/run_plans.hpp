// Reading stored run plans (`run_plans`): the session of a plan, and one row
// turned into a RunPlanRecord with its plan document, refusing a row whose
// control columns disagree with the document.
//
// Stateless functions over a caller-owned connection. Every call blocks on
// SQL on the calling thread: asynchronous callers run them on the blocking
// pool.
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

namespace hadrel::repos {

// One `run_plans` row with its plan document.
struct RunPlanRecord {
  std::string plan_id{};
  std::string run_id{};
  std::string session_id{};
  types::PlanSpecV2 spec{};
  std::optional<std::string> parent_plan_id{};
  std::optional<std::string> last_replan_reason{};
  std::int64_t generation = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::uint32_t version = 1;
  types::PlanningPolicy policy = types::PlanningPolicy::auto_;
  types::PlanningDepth depth = types::PlanningDepth::direct;
  types::PlanningState state = types::PlanningState::ready;

  bool operator==(const RunPlanRecord&) const = default;
};

// The select list every plan read uses, in the order the decoder reads it.
inline constexpr std::string_view kRunPlanColumns =
    "plan_id, run_id, session_id, generation, parent_plan_id, version, policy, depth, state, last_replan_reason, "
    "spec_json, created_at, updated_at";

// The session of the stored plan; NotFound when there is none.
db::DbResult<std::string> get_run_plan_session(db::DbConnection& conn, std::string_view plan_id);

// Runs `select_sql` (one placeholder, bound to `param`; its columns are
// kRunPlanColumns) and decodes its first row. No row is NotFound. Reading
// order: generation, version (0..4294967295, else InvalidParameter "invalid
// persisted plan version"), the texts, policy and depth words, spec_json (a
// document that does not read is a Conversion error), then the consistency of
// planId, runId (required), parentPlanId, version, policy and depth with the
// columns (InvalidParameter "persisted plan columns do not match spec_json"),
// then session_id, the state word, last_replan_reason and the timestamps.
db::DbResult<RunPlanRecord> decode_run_plan_row(db::DbConnection& conn, std::string_view select_sql,
                                                db::DbValue param);

}  // namespace hadrel::repos
