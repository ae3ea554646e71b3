// Sub-agent runs (`subagent_runs`) and their bounded activity logs
// (`subagent_events`): insert, finish, report text, events, detail view,
// lists and the two cancellation paths.
//
// Stateless functions over a caller-owned connection; none opens a
// transaction. Every call blocks on SQL on the calling thread: asynchronous
// callers run them on the blocking pool. The live-status conditions in the
// updates make finish, cancel and kill safe against each other.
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

inline constexpr std::size_t kSubagentTaskMaxChars = 16384;
inline constexpr std::size_t kSubagentReportMaxChars = 131072;
inline constexpr std::size_t kSubagentEventSummaryMaxChars = 4096;
inline constexpr std::size_t kSubagentEventFieldMaxChars = 128;
inline constexpr std::size_t kSubagentDisplayNameMaxChars = 48;
inline constexpr std::int64_t kSubagentEventsKept = 200;
inline constexpr std::int64_t kSubagentListLimit = 50;

struct SubagentRunRecord {
  std::string id;
  std::string parent_run_id;
  std::string root_run_id;
  std::string session_id;
  std::string agent_type;
  std::string status;
  std::string task;
  std::string display_name;
  std::uint32_t depth = 1;
  std::optional<std::string> work_dir;
  std::optional<std::string> delivery_key;
  std::optional<std::string> report_preview;
  std::optional<std::string> bound_task_id;
  std::optional<std::string> error;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> finished_at;

  bool operator==(const SubagentRunRecord&) const = default;
};

struct SubagentEventRecord {
  std::int64_t seq = 0;
  std::string kind;
  std::string summary;
  std::int64_t created_at = 0;
  std::optional<std::string> tool_name;
  std::optional<std::string> call_id;
  std::optional<bool> is_error;
  std::optional<std::string> status_code;

  bool operator==(const SubagentEventRecord&) const = default;
};

struct SubagentRunDetail {
  std::string id;
  std::string parent_run_id;
  std::string root_run_id;
  std::string session_id;
  std::string agent_type;
  std::string status;
  std::string task;
  std::string display_name;
  std::uint32_t depth = 1;
  std::optional<std::string> error;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> finished_at;
  std::optional<std::string> report;
  std::string report_source;  // "report", "preview" or "none"
  std::vector<SubagentEventRecord> events;
  bool truncated = false;
  bool has_events = false;
};

// root_run_id falls back to parent_run_id, depth to 1, display_name to the
// name derived from the task; report_text is never read.
db::DbResult<SubagentRunRecord> decode_subagent_run_row(const db::DbRow& row);
db::DbResult<SubagentEventRecord> decode_subagent_event_row(const db::DbRow& row);

// The name shown in lists: the given name, else the task's first sentence,
// else the task, else "Subagent"; whitespace collapsed, at most 48 characters.
std::string derive_subagent_display_name(std::optional<std::string_view> name, std::string_view task);

// Insert-or-replace as "running"; an empty root means the parent is the root.
db::DbStatus insert_subagent_run(db::DbConnection& conn, std::string_view id, std::string_view parent_run_id,
                                 std::string_view root_run_id, std::string_view session_id,
                                 std::string_view agent_type, std::string_view task,
                                 std::optional<std::string_view> name, std::string_view work_dir,
                                 std::optional<std::string_view> bound_task_id, std::uint32_t depth);

// True when a live ("running"/"queued") row was finished.
db::DbResult<bool> finish_subagent_run(db::DbConnection& conn, std::string_view id, std::string_view status,
                                       std::optional<std::string_view> report_preview,
                                       std::optional<std::string_view> delivery_key,
                                       std::optional<std::string_view> error);

// Stores the first 131072 characters unless the run is missing or cancelled.
db::DbStatus set_subagent_report_text(db::DbConnection& conn, std::string_view id, std::string_view report_text);

db::DbResult<std::optional<SubagentRunRecord>> get_subagent_run(db::DbConnection& conn, std::string_view id);

// Absent when the run is missing or belongs to another session.
db::DbResult<std::optional<SubagentRunDetail>> get_subagent_run_detail(db::DbConnection& conn,
                                                                       std::string_view session_id,
                                                                       std::string_view id);

// Newest first, at most 50; active_only keeps "running" and "queued".
db::DbResult<std::vector<SubagentRunRecord>> list_subagent_runs(db::DbConnection& conn, std::string_view session_id,
                                                                bool active_only);

// Kinds "status", "tool_result", "assistant", "tool_call" only; dropped for a
// cancelled run except the "cancelled" status event; keeps the newest 200.
db::DbStatus append_subagent_event(db::DbConnection& conn, std::string_view session_id, std::string_view run_id,
                                   std::string_view kind, std::string_view summary,
                                   std::optional<std::string_view> tool_name, std::optional<std::string_view> call_id,
                                   std::optional<bool> is_error, std::optional<std::string_view> status_code);

// A "status" event for "started", "completed", "failed", "cancelled",
// "model_started" and "model_completed"; other words are ignored.
db::DbStatus record_subagent_status_event(db::DbConnection& conn, std::string_view session_id,
                                          std::string_view run_id, std::string_view status,
                                          std::string_view summary);

// Cancels ("parent_cancelled") every live run under the top-level run.
db::DbResult<std::uint64_t> cancel_subagent_runs_of_root(db::DbConnection& conn, std::string_view root_run_id);

// Cancels ("user_killed") the run and every live descendant in the session;
// returns the number of rows cancelled. A failure keeps earlier cancellations.
db::DbResult<std::uint64_t> kill_subagent_tree(db::DbConnection& conn, std::string_view session_id,
                                               std::string_view run_id);

}  // namespace hadrel::repos
