// Small helpers of run set-up and the turn loop: whether a run's session
// still exists, the report of a stored plan snapshot that loop setup ignores,
// the to-do items seeded from plan steps, and the filter that keeps the
// delegation tools out of a tool set. Thread-safe apart from the connection,
// which the caller uses from one thread at a time.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_repos/todo_item.hpp>
#include <hadrel_types/plan_checks.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::db {
class DbConnection;
}

namespace hadrel::app::agent_setup {

inline constexpr std::string_view kSnapshotReadFailedKind = "planning.snapshot_read_failed";
inline constexpr std::string_view kSnapshotInvalidKind = "planning.snapshot_invalid";

// The session-alive check of a run: its session, its cancellation and the
// connection it may use (none: no connection is available).
struct SessionAliveCheck {
  std::string session_id;
  util::CancellationToken cancel;
  db::DbConnection* connection = nullptr;
};

// False for a cancelled run or without a connection (the store is not
// touched); otherwise whether the session's row exists (a read error: false).
bool session_still_exists(const SessionAliveCheck& check);

// The stored plan snapshot is not used: one "[planning] 忽略计划快照并重新评估: "
// line on standard error and the run event of `kind` with {"error": message}.
// A failed journal write is only logged; the caller evaluates the plan afresh.
void report_plan_snapshot_fallback(db::DbConnection& conn, std::string_view run_id, std::string_view session_id,
                                   std::string_view kind, std::string_view message);
// The standard-error line of that report.
std::string plan_snapshot_fallback_line(std::string_view message);

// The to-do items of both lists in order (the first list first): the step's
// id and title, its status pending, in_progress, completed, pending (blocked)
// or cancelled (skipped).
std::vector<repos::TodoItem> seed_todo_items(std::optional<std::span<const types::PlanStepV2>> first,
                                             std::span<const types::PlanStepV2> second);

// False for the five delegation tools, true for every other name.
bool is_not_delegation_tool(std::string_view tool_name);

}  // namespace hadrel::app::agent_setup
