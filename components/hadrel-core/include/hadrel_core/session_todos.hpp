// The read-side views the desktop shell shows beside a session: its to-do
// list, which follows the session's current plan when it has one, and its task
// evidence snapshot (one JSON document per session, saved and read back by the
// shell). Each operation runs under one hold of the core connection lock and
// answers a database or decoding error as its display text. Safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_core/core_state.hpp>
#include <hadrel_repos/message_json_columns.hpp>
#include <hadrel_repos/todo_item.hpp>
#include <hadrel_types/plan_checks.hpp>

namespace hadrel::core {

// A stored snapshot and the time of its row.
struct TaskEvidenceEntry {
  std::int64_t updated_at = 0;
  repos::TaskEvidenceSnapshot snapshot{};

  bool operator==(const TaskEvidenceEntry&) const = default;
};

// "blocked" shows as pending, "skipped" as cancelled; the rest keep their word
// with in-progress written "in_progress".
std::string_view todo_status_of_plan_step(types::PlanStepStatus status) noexcept;

// The plan steps of the session's latest top-level run (none when that run has
// no plan); an empty list when the session only has sub-agent or plan-step
// runs; else the steps of its newest plan, when that has any; else the stored
// to-do list.
std::expected<std::vector<repos::TodoItem>, std::string> get_session_todo_view(const CoreState& state,
                                                                               std::string_view session_id);

// Absent when the session has no snapshot.
std::expected<std::optional<TaskEvidenceEntry>, std::string> get_task_evidence_snapshot(const CoreState& state,
                                                                                        std::string_view session_id);

// Every snapshot, newest first; one that does not decode fails the listing.
std::expected<std::vector<TaskEvidenceEntry>, std::string> list_task_evidence_snapshots(const CoreState& state);

// Keyed by the snapshot's sessionId with its updatedAt as row time; a later
// save for the same session replaces the earlier one.
std::expected<void, std::string> save_task_evidence_snapshot(const CoreState& state,
                                                             const repos::TaskEvidenceSnapshot& snapshot);

}  // namespace hadrel::core
