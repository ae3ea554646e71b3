// The run event journal (`run_events`): appends, cursor reads and the reads
// derived from it. Journal ids grow over the whole table, so one cursor
// serves a run, a session or the whole store.
//
// Stateless functions over a caller-owned connection; thread-safe as far as
// each connection is used by one thread at a time. Every call blocks on SQL:
// asynchronous callers run them on the blocking pool.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_db/row.hpp>
#include <hadrel_repos/run_journal_entry.hpp>
#include <hadrel_repos/run_status.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

inline constexpr std::int64_t kRunEventsDefaultLimit = 200;
inline constexpr std::int64_t kRunEventsMaxLimit = 1000;

// Every column strict; a payload that does not parse is a Conversion error.
db::DbResult<RunJournalEntry> decode_run_event_row(const db::DbRow& row);

// Inserts one row (schema version 1) and returns it with the journal id the
// database assigned. A payload that cannot be serialised writes nothing.
db::DbResult<RunJournalEntry> append_run_event(db::DbConnection& conn, std::string_view run_id,
                                               std::string_view session_id, std::string_view event_type,
                                               std::int64_t state_version, std::int64_t generation,
                                               nlohmann::json payload, std::int64_t created_at);

// append_run_event with the type "run." + the status text.
db::DbResult<RunJournalEntry> append_run_status_event(db::DbConnection& conn, std::string_view run_id,
                                                      std::string_view session_id, RunStatus status,
                                                      std::int64_t state_version, std::int64_t generation,
                                                      nlohmann::json payload, std::int64_t created_at);

// An auxiliary event at state version 0 with the run's generation (0 when the
// run does not exist), stamped now.
db::DbResult<RunJournalEntry> transition_agent_run(db::DbConnection& conn, std::string_view run_id,
                                                   std::string_view session_id, std::string_view event_type,
                                                   nlohmann::json payload);

// A caller-typed event at the run's current state version and generation; the
// type must not be blank and the session must be the run's.
db::DbResult<RunJournalEntry> append_custom_run_event(db::DbConnection& conn, std::string_view run_id,
                                                      std::string_view session_id, std::string_view event_type,
                                                      nlohmann::json payload);

// One "artifact.delivered" event per payload, all in one transaction with one
// time; on any failure none remains.
db::DbResult<std::vector<RunJournalEntry>> append_delivered_artifact_events(db::DbConnection& conn,
                                                                            std::string_view run_id,
                                                                            std::string_view session_id,
                                                                            std::vector<nlohmann::json> payloads);

// Entries after the cursor in journal order, limited (see RunEventQuery).
db::DbResult<std::vector<RunJournalEntry>> list_run_events_after(db::DbConnection& conn, const RunEventQuery& query);

// The event recorded as the run's primary failure cause, if any.
db::DbResult<std::optional<RunJournalEntry>> get_run_primary_cause_event(db::DbConnection& conn,
                                                                         std::string_view run_id);

// The "environment" string of the run's newest "telemetry.context" event;
// absent when missing, unparsable or blank.
db::DbResult<std::optional<std::string>> latest_run_telemetry_environment(db::DbConnection& conn,
                                                                           std::string_view run_id);

}  // namespace hadrel::repos
