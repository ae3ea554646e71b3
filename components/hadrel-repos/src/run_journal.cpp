#include <hadrel_repos/run_journal.hpp>

#include <hadrel_db/transaction.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/row_readers.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/text.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "repo_support.hpp"

namespace hadrel::repos {

namespace run_journal_detail {

db::DbResult<std::string> serialize_payload(const nlohmann::json& payload) {
  try {
    return payload.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(db::DbError::conversion(e.what()));
  }
}

db::DbResult<nlohmann::json> parse_payload(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(db::DbError::conversion(e.what()));
  }
}

constexpr std::string_view kSelectEvents = "SELECT * FROM run_events WHERE journal_id > ?";

}  // namespace run_journal_detail

db::DbResult<RunJournalEntry> decode_run_event_row(const db::DbRow& row) {
  HADREL_REPOS_TRY(payload_text, row_get_string_by_name(row, "payload_json"));
  HADREL_REPOS_TRY(payload, run_journal_detail::parse_payload(payload_text));
  RunJournalEntry e;
  e.payload = std::move(payload);
  HADREL_REPOS_TRY(journal_id, row_get_i64_by_name(row, "journal_id"));
  HADREL_REPOS_TRY(run_id, row_get_string_by_name(row, "run_id"));
  HADREL_REPOS_TRY(session_id, row_get_string_by_name(row, "session_id"));
  HADREL_REPOS_TRY(event_type, row_get_string_by_name(row, "event_type"));
  HADREL_REPOS_TRY(state_version, row_get_i64_by_name(row, "state_version"));
  HADREL_REPOS_TRY(generation, row_get_i64_by_name(row, "generation"));
  HADREL_REPOS_TRY(schema_version, row_get_i64_by_name(row, "schema_version"));
  HADREL_REPOS_TRY(created_at, row_get_i64_by_name(row, "created_at"));
  e.journal_id = journal_id;
  e.run_id = std::move(run_id);
  e.session_id = std::move(session_id);
  e.event_type = std::move(event_type);
  e.state_version = state_version;
  e.generation = generation;
  e.schema_version = schema_version;
  e.created_at = created_at;
  return e;
}

db::DbResult<RunJournalEntry> append_run_event(db::DbConnection& conn, std::string_view run_id,
                                               std::string_view session_id, std::string_view event_type,
                                               std::int64_t state_version, std::int64_t generation,
                                               nlohmann::json payload, std::int64_t created_at) {
  HADREL_REPOS_TRY(payload_text, run_journal_detail::serialize_payload(payload));
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "INSERT INTO run_events (run_id, session_id, event_type, state_version, generation, schema_version, "
      "payload_json, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      run_id, session_id, event_type, state_version, generation, kRunEventSchemaVersion, payload_text, created_at));
  RunJournalEntry e;
  e.journal_id = db::db_last_insert_rowid(conn);
  e.run_id = std::string(run_id);
  e.session_id = std::string(session_id);
  e.event_type = std::string(event_type);
  e.state_version = state_version;
  e.generation = generation;
  e.schema_version = kRunEventSchemaVersion;
  e.payload = std::move(payload);
  e.created_at = created_at;
  return e;
}

db::DbResult<RunJournalEntry> append_run_status_event(db::DbConnection& conn, std::string_view run_id,
                                                      std::string_view session_id, RunStatus status,
                                                      std::int64_t state_version, std::int64_t generation,
                                                      nlohmann::json payload, std::int64_t created_at) {
  return append_run_event(conn, run_id, session_id, fmt::format("run.{}", run_status_text(status)), state_version,
                          generation, std::move(payload), created_at);
}

db::DbResult<RunJournalEntry> transition_agent_run(db::DbConnection& conn, std::string_view run_id,
                                                   std::string_view session_id, std::string_view event_type,
                                                   nlohmann::json payload) {
  HADREL_REPOS_TRY(run, get_agent_run(conn, run_id));
  const std::int64_t generation = run ? run->generation : 0;
  return append_run_event(conn, run_id, session_id, event_type, 0, generation, std::move(payload),
                          util::now_unix_ms());
}

db::DbResult<RunJournalEntry> append_custom_run_event(db::DbConnection& conn, std::string_view run_id,
                                                      std::string_view session_id, std::string_view event_type,
                                                      nlohmann::json payload) {
  if (util::is_blank(event_type)) {
    return std::unexpected(db::DbError::invalid_parameter("custom event type is required"));
  }
  HADREL_REPOS_TRY(run, get_agent_run(conn, run_id));
  if (!run) return std::unexpected(db::DbError::not_found());
  if (run->session_id != session_id) {
    return std::unexpected(db::DbError::invalid_parameter("custom event session does not match run"));
  }
  return append_run_event(conn, run_id, session_id, event_type, run->state_version, run->generation,
                          std::move(payload), util::now_unix_ms());
}

db::DbResult<std::vector<RunJournalEntry>> append_delivered_artifact_events(db::DbConnection& conn,
                                                                            std::string_view run_id,
                                                                            std::string_view session_id,
                                                                            std::vector<nlohmann::json> payloads) {
  HADREL_REPOS_TRY(tx, db::DbTransaction::begin(conn));  // rolls back when dropped uncommitted
  HADREL_REPOS_TRY(run, get_agent_run(conn, run_id));
  if (!run) return std::unexpected(db::DbError::not_found());
  if (run->session_id != session_id) {
    return std::unexpected(db::DbError::invalid_parameter("custom event session does not match run"));
  }
  const std::int64_t now = util::now_unix_ms();
  std::vector<RunJournalEntry> entries;
  entries.reserve(payloads.size());
  for (auto& payload : payloads) {
    HADREL_REPOS_TRY(entry, append_run_event(conn, run_id, session_id, "artifact.delivered", run->state_version,
                                             run->generation, std::move(payload), now));
    entries.push_back(std::move(entry));
  }
  HADREL_REPOS_CHECK(tx.commit());
  return entries;
}

db::DbResult<std::vector<RunJournalEntry>> list_run_events_after(db::DbConnection& conn, const RunEventQuery& query) {
  const std::int64_t cursor = std::max<std::int64_t>(query.cursor, 0);
  const std::int64_t limit = std::clamp<std::int64_t>(query.limit.value_or(kRunEventsDefaultLimit), 1,
                                                      kRunEventsMaxLimit);
  using run_journal_detail::kSelectEvents;
  constexpr std::string_view kOrder = " ORDER BY journal_id ASC LIMIT ?";
  if (query.session_id && query.run_id) {
    return repo_support::read_row_list(
        conn, fmt::format("{} AND session_id = ? AND run_id = ?{}", kSelectEvents, kOrder),
        db::db_params(cursor, *query.session_id, *query.run_id, limit), decode_run_event_row);
  }
  if (query.session_id) {
    return repo_support::read_row_list(conn, fmt::format("{} AND session_id = ?{}", kSelectEvents, kOrder),
                                       db::db_params(cursor, *query.session_id, limit), decode_run_event_row);
  }
  if (query.run_id) {
    return repo_support::read_row_list(conn, fmt::format("{} AND run_id = ?{}", kSelectEvents, kOrder),
                                       db::db_params(cursor, *query.run_id, limit), decode_run_event_row);
  }
  return repo_support::read_row_list(conn, fmt::format("{}{}", kSelectEvents, kOrder), db::db_params(cursor, limit),
                                     decode_run_event_row);
}

db::DbResult<std::optional<RunJournalEntry>> get_run_primary_cause_event(db::DbConnection& conn,
                                                                         std::string_view run_id) {
  return repo_support::read_single_row(
      conn,
      "SELECT e.* FROM agent_runs r JOIN run_events e ON e.journal_id = r.primary_cause_journal_id "
      "WHERE r.run_id = ?",
      db::db_params(run_id), decode_run_event_row);
}

db::DbResult<std::optional<std::string>> latest_run_telemetry_environment(db::DbConnection& conn,
                                                                           std::string_view run_id) {
  HADREL_REPOS_TRY(params, db::db_params(run_id));
  HADREL_REPOS_TRY(row, conn.query_row_cached("SELECT payload_json FROM run_events WHERE run_id = ? AND event_type = "
                                       "'telemetry.context' ORDER BY journal_id DESC LIMIT 1",
                                       std::move(params)));
  if (!row) return std::optional<std::string>{};
  HADREL_REPOS_TRY(text, row->get_string(0));
  nlohmann::json payload = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!payload.is_object()) return std::optional<std::string>{};
  auto it = payload.find("environment");
  if (it == payload.end() || !it->is_string()) return std::optional<std::string>{};
  std::string environment = it->get<std::string>();
  if (util::is_blank(environment)) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(environment)};
}

}  // namespace hadrel::repos
