// The agent runs repository: insert, reads, and the status compare-and-set on
// `state_version` that enforces the run state machine and journals every
// applied change.
//
// Stateless functions over a caller-owned connection; thread-safe as far as
// each connection is used by one thread at a time. Every call blocks on SQL
// (and set_agent_run_status_for_generation may sleep up to about a second):
// asynchronous callers run them on the blocking pool.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_db/row.hpp>
#include <hadrel_repos/agent_run_record.hpp>
#include <hadrel_repos/run_journal_entry.hpp>
#include <hadrel_repos/run_status.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace hadrel::repos {

// The session export refuses a session whose list reaches this many rows.
inline constexpr std::int64_t kSessionAgentRunsLimit = 20001;
// Attempts of set_agent_run_status_for_generation while the store is busy.
inline constexpr int kRunStatusBusyAttempts = 32;

// InvalidParameter "unknown run status: <text>" for any text but the fourteen.
db::DbResult<RunStatus> parse_run_status(std::string_view text);

// Reads every column by name; the first strict failure ends the decoding.
// leave_json and primary_cause_journal_id are tolerant (absent on any failure).
db::DbResult<AgentRunRecord> decode_agent_run_row(const db::DbRow& row);

// Absent when no run has this id.
db::DbResult<std::optional<AgentRunRecord>> get_agent_run(db::DbConnection& conn, std::string_view run_id);

// The session's runs by created_at, then run_id, at most kSessionAgentRunsLimit.
db::DbResult<std::vector<AgentRunRecord>> list_session_agent_runs(db::DbConnection& conn,
                                                                  std::string_view session_id);

// A new row: status accepted, state_version 1, generation 0, heartbeat, created
// and updated at `now_ms`. Writes no journal event.
db::DbStatus insert_agent_run(db::DbConnection& conn, const NewAgentRun& run,
                              std::string_view capability_snapshot_json, std::int64_t now_ms);

// The status compare-and-set. Absent when nothing changed (same status, or the
// run is already terminal); the appended status event when the change applied.
// A stale expected version, a row moved on by another writer, or a change the
// transition table refuses is an InvalidParameter error. Opens no transaction.
db::DbResult<std::optional<RunJournalEntry>> update_agent_run_cas(db::DbConnection& conn, std::string_view run_id,
                                                                  std::int64_t expected_state_version,
                                                                  RunStatus new_status, const nlohmann::json& payload,
                                                                  std::optional<std::int64_t> generation);

// update_agent_run_cas inside BEGIN ... COMMIT (ROLLBACK on failure).
db::DbResult<std::optional<RunJournalEntry>> commit_agent_run_transition(
    db::DbConnection& conn, std::string_view run_id, std::int64_t expected_state_version, RunStatus new_status,
    const nlohmann::json& payload, std::optional<std::int64_t> generation);

// Transition against the stored state version; NotFound for an unknown run.
db::DbResult<std::optional<RunJournalEntry>> set_agent_run_status(db::DbConnection& conn, std::string_view run_id,
                                                                  RunStatus new_status,
                                                                  const nlohmann::json& payload);

// Only for the run's current generation (absent, nothing written, otherwise);
// retries a busy store up to kRunStatusBusyAttempts times, sleeping 3, 5, 7 ... ms
// on the calling thread.
db::DbResult<std::optional<RunJournalEntry>> set_agent_run_status_for_generation(
    db::DbConnection& conn, std::string_view run_id, std::int64_t expected_generation, RunStatus new_status,
    const nlohmann::json& payload);

}  // namespace hadrel::repos
