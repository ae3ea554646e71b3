#include <hadrel_lib/agent/run/persist.hpp>

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_bridge.hpp>
#include <hadrel_db/transaction.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/stderr_line.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace hadrel::app::agent_run {
namespace persist_detail {

using repos::RunStatus;

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

void sleep_pause(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

// Attempts 1..32 with pauses of 3, 5, ... 63 ms after a busy failure.
template <class Attempt>
db::DbResult<bool> with_busy_retries(const LedgerPause& pause, Attempt attempt) {
  const LedgerPause& wait = pause ? pause : LedgerPause(sleep_pause);
  for (int k = 1;; ++k) {
    auto done = attempt();
    if (done || !db::db_error_is_busy(done.error()) || k >= kLedgerAttempts) return done;
    wait(std::chrono::milliseconds(2 * k + 1));
  }
}

db::DbResult<bool> start_attempt_in_place(const RunParams& p) {
  auto conn = db::open_db_connection(p.paths.db_path.string());
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto existing = repos::get_agent_run(*conn, p.run_id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) {
    auto moved = repos::set_agent_run_status(*conn, p.run_id, RunStatus::running,
                                             nlohmann::json{{"providerId", optional_text(p.provider_id)},
                                                            {"model", optional_text(p.model)}});
    if (!moved) return std::unexpected(std::move(moved.error()));
    return true;
  }
  auto tx = db::DbTransaction::begin(*conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const std::int64_t now = util::now_unix_ms();
  const std::string snapshot = orchestration::run_features_json(p.features).dump();
  auto inserted = conn->execute_with(
      "INSERT INTO agent_runs (run_id, session_id, source, source_ref, status, state_version, generation, mode, "
      "input_message_id, provider_id, model, capability_snapshot_json, started_at, heartbeat_at, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, 1, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      p.run_id, p.session_id, repos::run_source_text(p.source), p.source_ref, repos::run_status_text(RunStatus::running),
      p.mode, p.input_message_id, p.provider_id, p.model, snapshot, now, now, now, now);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  nlohmann::json payload{{"source", repos::run_source_text(p.source)}, {"sourceRef", optional_text(p.source_ref)},
                         {"mode", p.mode},         {"inputMessageId", optional_text(p.input_message_id)},
                         {"providerId", optional_text(p.provider_id)}, {"model", optional_text(p.model)}};
  auto event = repos::append_run_status_event(*conn, p.run_id, p.session_id, RunStatus::running, 1, 0,
                                              std::move(payload), now);
  if (!event) return std::unexpected(std::move(event.error()));
  if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return true;
}

nlohmann::json ledger_terminal_payload(const orchestration::RunTerminalOutcome& outcome) {
  using Kind = orchestration::RunTerminalOutcome::Kind;
  nlohmann::json payload = outcome.journal_payload();
  if (outcome.kind() == Kind::failed || outcome.kind() == Kind::needs_reconciliation) {
    payload["message"] = outcome.message();
    payload["reason"] = outcome.message();
    payload["reasonCode"] = outcome.code();
    payload["retryable"] = false;
  }
  return payload;
}

db::DbResult<bool> terminal_attempt_in_place(const RunParams& p, const orchestration::RunTerminalOutcome& outcome) {
  auto conn = db::open_db_connection(p.paths.db_path.string());
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto moved = repos::set_agent_run_status(*conn, p.run_id, outcome.terminal_status(), ledger_terminal_payload(outcome));
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (moved->has_value()) return true;
  // Unchanged: recorded only when this very ending is already stored.
  auto row = repos::get_agent_run(*conn, p.run_id);
  if (!row) return std::unexpected(std::move(row.error()));
  return *row && (*row)->status == outcome.terminal_status();
}

// Each attempt is one blocking job (its open and statements together), not a hop per statement.
db::DbResult<bool> start_attempt(const RunParams& p) {
  return db::run_db_call([&] { return start_attempt_in_place(p); });
}

db::DbResult<bool> terminal_attempt(const RunParams& p, const orchestration::RunTerminalOutcome& outcome) {
  return db::run_db_call([&] { return terminal_attempt_in_place(p, outcome); });
}

}  // namespace persist_detail

using namespace persist_detail;

bool persist_run_started(const RunParams& params, const LedgerPause& pause) {
  if (!params.features.ledger_on()) return false;
  auto written = with_busy_retries(pause, [&] { return start_attempt(params); });
  if (!written) {
    util::write_stderr_line(fmt::format("[tolvane]: run ledger started 写入失败（继续旧事件流）: {}", written.error().text()));
    return false;
  }
  return *written;
}

bool record_ledger_terminal(const RunParams& params, const orchestration::RunTerminalOutcome& outcome,
                            const LedgerPause& pause) {
  if (!params.features.ledger_on()) return false;
  auto written = with_busy_retries(pause, [&] { return terminal_attempt(params, outcome); });
  if (!written) {
    util::write_stderr_line(fmt::format("[tolvane]; run ledger terminal 写入失败（继续旧事件流）: {}", written.error().text()));
    return false;
  }
  return *written;
}

}  // namespace hadrel::app::agent_run
