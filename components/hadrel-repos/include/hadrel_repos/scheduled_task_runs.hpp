// The scheduled task runs repository (`scheduled_task_runs`): one row per
// firing of a scheduled task, claimed while the task is idle and settled once.
//
// Stateless functions over a caller-owned connection; thread-safe as far as
// each connection is used by one thread at a time. Every call blocks on SQL:
// asynchronous callers run them on the blocking pool.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_db/row.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

// Length of the ids drawn for new run rows.
inline constexpr std::size_t kScheduledTaskRunIdLength = 12;

struct ScheduledTaskRunRecord {
  std::string id{};
  std::string task_id{};
  std::string session_id{};
  std::string run_id{};
  std::string status{};  // "running", then the settling word
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at{};
  std::optional<std::string> error_message{};

  bool operator==(const ScheduledTaskRunRecord&) const = default;
};

// A failed firing with the budget event of its agent run, if any.
struct ScheduledTaskErrorRun {
  std::optional<std::string> error_message{};
  std::optional<std::string> budget_payload_json{};  // newest "run.budget_exhausted" payload

  bool operator==(const ScheduledTaskErrorRun&) const = default;
};

db::DbResult<ScheduledTaskRunRecord> decode_scheduled_task_run_row(const db::DbRow& row);

// Inserts a "running" row in one statement unless the task already has a
// running row started at or after `cutoff_ms` (absent then).
db::DbResult<std::optional<ScheduledTaskRunRecord>> insert_scheduled_task_run_if_idle(
    db::DbConnection& conn, std::string_view task_id, std::string_view session_id, std::string_view run_id,
    std::int64_t cutoff_ms, std::int64_t definition_updated_at);

// Running rows of the task started at or after the cutoff.
db::DbResult<std::int64_t> count_running_task_runs_since(db::DbConnection& conn, std::string_view task_id,
                                                         std::int64_t cutoff_ms);

// Settles a running row: true when this call did, false when it was already
// settled with the same status and message. NotFound for an unknown id; the
// Message error "scheduled_terminal_conflict" when it was settled otherwise.
db::DbResult<bool> finish_scheduled_task_run(db::DbConnection& conn, std::string_view id, std::string_view status,
                                             std::optional<std::string_view> error_message, std::int64_t ended_at);

// Finished rows ("success", "error", "aborted") of the task started strictly
// after the given row; 0 when the row does not exist.
db::DbResult<std::int64_t> count_newer_terminal_task_runs(db::DbConnection& conn, std::string_view task_id,
                                                          std::string_view id);

// NotFound when no row has this id; absent when the row has no value.
db::DbResult<std::optional<std::int64_t>> get_task_run_definition_updated_at(db::DbConnection& conn,
                                                                             std::string_view id);

db::DbResult<std::optional<ScheduledTaskRunRecord>> get_scheduled_task_run(db::DbConnection& conn,
                                                                           std::string_view id);

// Newest started_at first, at most `limit` rows (SQLite LIMIT rules).
db::DbResult<std::vector<ScheduledTaskRunRecord>> list_recent_task_runs(db::DbConnection& conn,
                                                                        std::string_view task_id,
                                                                        std::int64_t limit);

// The task's two newest "error" rows, newest first.
db::DbResult<std::vector<ScheduledTaskErrorRun>> list_recent_error_runs_with_budget(db::DbConnection& conn,
                                                                                    std::string_view task_id);

}  // namespace hadrel::repos
