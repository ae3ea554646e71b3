#include <hadrel_repos/agent_runs.hpp>

#include <hadrel_db/transaction.hpp>
#include <hadrel_repos/row_readers.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_util/clock.hpp>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "repo_support.hpp"

namespace hadrel::repos {

db::DbResult<RunStatus> parse_run_status(std::string_view text) {
  if (auto status = run_status_from_text(text)) return *status;
  return std::unexpected(db::DbError::invalid_parameter(fmt::format("unknown run status: {}", text)));
}

db::DbResult<AgentRunRecord> decode_agent_run_row(const db::DbRow& row) {
  HADREL_REPOS_TRY(source_text, row_get_string_by_name(row, "source"));
  HADREL_REPOS_TRY(status_text, row_get_string_by_name(row, "status"));
  AgentRunRecord r;
  // Columns added to older stores later: any failure reads as absent.
  if (auto leave = row_get_opt_string_by_name(row, "leave_json")) r.leave_json = std::move(*leave);
  if (auto cause = row_get_opt_i64_by_name(row, "primary_cause_journal_id")) r.primary_cause_journal_id = *cause;
  HADREL_REPOS_TRY(run_id, row_get_string_by_name(row, "run_id"));
  HADREL_REPOS_TRY(session_id, row_get_string_by_name(row, "session_id"));
  auto source = types::parse_run_source(source_text);
  if (!source) return std::unexpected(db::DbError::invalid_parameter(source.error().message));
  HADREL_REPOS_TRY(source_ref, row_get_opt_string_by_name(row, "source_ref"));
  HADREL_REPOS_TRY(status, parse_run_status(status_text));
  HADREL_REPOS_TRY(state_version, row_get_i64_by_name(row, "state_version"));
  HADREL_REPOS_TRY(generation, row_get_i64_by_name(row, "generation"));
  HADREL_REPOS_TRY(mode, row_get_string_by_name(row, "mode"));
  HADREL_REPOS_TRY(input_message_id, row_get_opt_string_by_name(row, "input_message_id"));
  HADREL_REPOS_TRY(provider_id, row_get_opt_string_by_name(row, "provider_id"));
  HADREL_REPOS_TRY(model, row_get_opt_string_by_name(row, "model"));
  HADREL_REPOS_TRY(snapshot, row_get_string_by_name(row, "capability_snapshot_json"));
  HADREL_REPOS_TRY(started_at, row_get_opt_i64_by_name(row, "started_at"));
  HADREL_REPOS_TRY(finished_at, row_get_opt_i64_by_name(row, "finished_at"));
  HADREL_REPOS_TRY(heartbeat_at, row_get_opt_i64_by_name(row, "heartbeat_at"));
  HADREL_REPOS_TRY(error_code, row_get_opt_string_by_name(row, "error_code"));
  HADREL_REPOS_TRY(error_message, row_get_opt_string_by_name(row, "error_message"));
  HADREL_REPOS_TRY(cancel_reason, row_get_opt_string_by_name(row, "cancel_reason"));
  HADREL_REPOS_TRY(created_at, row_get_i64_by_name(row, "created_at"));
  HADREL_REPOS_TRY(updated_at, row_get_i64_by_name(row, "updated_at"));
  r.run_id = std::move(run_id);
  r.session_id = std::move(session_id);
  r.source = *source;
  r.source_ref = std::move(source_ref);
  r.status = status;
  r.state_version = state_version;
  r.generation = generation;
  r.mode = std::move(mode);
  r.input_message_id = std::move(input_message_id);
  r.provider_id = std::move(provider_id);
  r.model = std::move(model);
  r.capability_snapshot_json = std::move(snapshot);
  r.started_at = started_at;
  r.finished_at = finished_at;
  r.heartbeat_at = heartbeat_at;
  r.error_code = std::move(error_code);
  r.error_message = std::move(error_message);
  r.cancel_reason = std::move(cancel_reason);
  r.created_at = created_at;
  r.updated_at = updated_at;
  return r;
}

db::DbResult<std::optional<AgentRunRecord>> get_agent_run(db::DbConnection& conn, std::string_view run_id) {
  return repo_support::read_single_row(conn, "SELECT * FROM agent_runs WHERE run_id = ?", db::db_params(run_id),
                                       decode_agent_run_row);
}

db::DbResult<std::vector<AgentRunRecord>> list_session_agent_runs(db::DbConnection& conn,
                                                                  std::string_view session_id) {
  return repo_support::read_row_list(
      conn, "SELECT * FROM agent_runs WHERE session_id = ? ORDER BY created_at ASC, run_id ASC LIMIT ?",
      db::db_params(session_id, kSessionAgentRunsLimit), decode_agent_run_row);
}

db::DbStatus insert_agent_run(db::DbConnection& conn, const NewAgentRun& run,
                              std::string_view capability_snapshot_json, std::int64_t now_ms) {
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "INSERT INTO agent_runs (run_id, session_id, source, source_ref, status, state_version, generation, mode, "
      "input_message_id, provider_id, model, capability_snapshot_json, heartbeat_at, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, 1, 0, ?, ?, ?, ?, ?, ?, ?, ?)",
      run.run_id, run.session_id, run_source_text(run.source), run.source_ref, run_status_text(RunStatus::accepted),
      run.mode, run.input_message_id, run.provider_id, run.model, capability_snapshot_json, now_ms, now_ms, now_ms));
  return {};
}

namespace agent_runs_detail {

// A string under `key` of an object payload replaces the stored value; any
// other shape keeps it. Transitions never clear these columns.
std::optional<std::string> payload_text_or(const nlohmann::json& payload, const char* key,
                                           const std::optional<std::string>& stored) {
  if (payload.is_object()) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string()) return it->get<std::string>();
  }
  return stored;
}

struct DerivedRunFields {
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> finished_at;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<std::string> cancel_reason;
  std::optional<std::string> provider_id;
  std::optional<std::string> model;
  std::int64_t generation = 0;
  std::int64_t state_version = 0;
};

DerivedRunFields derive_run_transition_fields(const AgentRunRecord& stored, RunStatus new_status,
                                              const nlohmann::json& payload, std::optional<std::int64_t> generation,
                                              std::int64_t expected_state_version, std::int64_t now) {
  DerivedRunFields d;
  d.started_at = stored.started_at;
  if (new_status == RunStatus::running && !d.started_at) d.started_at = now;
  d.finished_at = run_status_is_terminal(new_status) ? std::optional<std::int64_t>{now} : stored.finished_at;
  d.error_code = payload_text_or(payload, "code", stored.error_code);
  d.error_message = payload_text_or(payload, "message", stored.error_message);
  d.cancel_reason = payload_text_or(payload, "reason", stored.cancel_reason);
  d.provider_id = payload_text_or(payload, "providerId", stored.provider_id);
  d.model = payload_text_or(payload, "model", stored.model);
  d.generation = generation.value_or(stored.generation);
  d.state_version = expected_state_version + 1;
  return d;
}

db::DbError state_version_conflict(std::string_view run_id, std::int64_t expected) {
  return db::DbError::invalid_parameter(fmt::format("state version conflict for {}: expected {}", run_id, expected));
}

}  // namespace agent_runs_detail

db::DbResult<std::optional<RunJournalEntry>> update_agent_run_cas(db::DbConnection& conn, std::string_view run_id,
                                                                  std::int64_t expected_state_version,
                                                                  RunStatus new_status, const nlohmann::json& payload,
                                                                  std::optional<std::int64_t> generation) {
  using namespace agent_runs_detail;
  HADREL_REPOS_TRY(found, get_agent_run(conn, run_id));
  if (!found) return std::unexpected(db::DbError::not_found());
  const AgentRunRecord& run = *found;
  if (run.state_version != expected_state_version) {
    return std::unexpected(db::DbError::invalid_parameter(fmt::format(
        "state version conflict for {}: expected {}, current {}", run_id, expected_state_version, run.state_version)));
  }
  if (new_status == run.status || run_status_is_terminal(run.status)) return std::optional<RunJournalEntry>{};
  if (!run_transition_allowed(run.status, new_status)) {
    return std::unexpected(db::DbError::invalid_parameter(fmt::format(
        "illegal run transition: {} -> {}", run_status_text(run.status), run_status_text(new_status))));
  }
  const std::int64_t now = util::now_unix_ms();
  DerivedRunFields d = derive_run_transition_fields(run, new_status, payload, generation, expected_state_version, now);
  HADREL_REPOS_TRY(changed, conn.execute_cached_with(
      "UPDATE agent_runs SET status = ?, state_version = ?, generation = ?, provider_id = ?, model = ?, "
      "started_at = ?, finished_at = ?, heartbeat_at = ?, error_code = ?, error_message = ?, cancel_reason = ?, "
      "updated_at = ? WHERE run_id = ? AND state_version = ?",
      run_status_text(new_status), d.state_version, d.generation, d.provider_id, d.model, d.started_at,
      d.finished_at, now, d.error_code, d.error_message, d.cancel_reason, now, run_id, run.state_version));
  if (changed != 1) return std::unexpected(state_version_conflict(run_id, run.state_version));
  HADREL_REPOS_TRY(entry, append_run_status_event(conn, run_id, run.session_id, new_status, d.state_version,
                                                  d.generation, payload, now));
  return std::optional<RunJournalEntry>{std::move(entry)};
}

db::DbResult<std::optional<RunJournalEntry>> commit_agent_run_transition(
    db::DbConnection& conn, std::string_view run_id, std::int64_t expected_state_version, RunStatus new_status,
    const nlohmann::json& payload, std::optional<std::int64_t> generation) {
  HADREL_REPOS_CHECK(conn.execute_cached("BEGIN"));
  auto result = update_agent_run_cas(conn, run_id, expected_state_version, new_status, payload, generation);
  if (!result) {
    db::db_rollback(conn);
    return result;
  }
  HADREL_REPOS_CHECK(db::db_commit(conn));
  return result;
}

db::DbResult<std::optional<RunJournalEntry>> set_agent_run_status(db::DbConnection& conn, std::string_view run_id,
                                                                  RunStatus new_status,
                                                                  const nlohmann::json& payload) {
  HADREL_REPOS_TRY(found, get_agent_run(conn, run_id));
  if (!found) return std::unexpected(db::DbError::not_found());
  return commit_agent_run_transition(conn, run_id, found->state_version, new_status, payload, std::nullopt);
}

db::DbResult<std::optional<RunJournalEntry>> set_agent_run_status_for_generation(
    db::DbConnection& conn, std::string_view run_id, std::int64_t expected_generation, RunStatus new_status,
    const nlohmann::json& payload) {
  HADREL_REPOS_TRY(found, get_agent_run(conn, run_id));
  if (!found) return std::unexpected(db::DbError::not_found());
  if (found->generation != expected_generation) return std::optional<RunJournalEntry>{};
  const std::int64_t expected_version = found->state_version;
  for (int attempt = 1;; ++attempt) {
    auto result = commit_agent_run_transition(conn, run_id, expected_version, new_status, payload, std::nullopt);
    const bool busy = !result && result.error().kind() == db::DbErrorKind::Sql && db::db_error_is_busy(result.error());
    if (!busy || attempt >= kRunStatusBusyAttempts) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * attempt + 1));
  }
}

}  // namespace hadrel::repos
