#include <hadrel_lib/commands/runs/run_acceptance.hpp>

#include <hadrel_db/transaction.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/messages_repo.hpp>

#include <fmt/format.h>

#include <thread>

namespace hadrel::app::runs {
namespace run_acceptance_detail {

std::string invalid_parameter_text(std::string text) { return db::DbError::invalid_parameter(std::move(text)).text(); }

repos::MessageRecord input_message(const RunAcceptanceRequest& r, bool with_run_id) {
  repos::MessageRecord m;
  m.session_id = r.session_id;
  m.role = "user";
  m.content = r.goal_text;
  if (with_run_id) m.run_id = r.run_id;
  m.attachments = r.attachments;
  m.run_hints = r.run_hints;
  m.source = r.message_source;
  return m;
}

repos::InputRunAcceptance run_row(const RunAcceptanceRequest& r) {
  repos::InputRunAcceptance row;
  row.run_id = r.run_id;
  row.session_id = r.session_id;
  row.mode = r.mode;
  row.message = input_message(r, false);
  row.source_ref = r.source_ref;
  if (r.model) {
    row.provider_id = r.model->first;
    row.model = r.model->second;
  }
  row.capability_snapshot = r.capability_snapshot;
  row.source = r.source;
  return row;
}

// One attempt of the new-message transaction; the error keeps its kind for the busy check.
db::DbResult<repos::RunAcceptance> accept_in_transaction(db::DbConnection& conn, const repos::InputRunAcceptance& row) {
  if (auto begun = conn.execute("BEGIN"); !begun) return std::unexpected(std::move(begun.error()));
  auto accepted = repos::accept_input_message_run(conn, row);
  if (!accepted) {
    db::db_rollback(conn);
    return accepted;
  }
  if (auto committed = db::db_commit(conn); !committed) return std::unexpected(std::move(committed.error()));
  return accepted;
}

void sleep_pause(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

}  // namespace run_acceptance_detail

using namespace run_acceptance_detail;

std::expected<RunAcceptanceOutcome, std::string> accept_run_input(RunAcceptanceRequest r) {
  db::DbConnection& conn = *r.connection;
  RunAcceptanceOutcome outcome;
  {
    auto sandbox = agent_core::resolve_sandbox_profile(r.settings, r.work_dir, r.sandbox_paths, std::nullopt);
    if (!sandbox) return std::unexpected(fmt::format("{}: {}", sandbox.error().code, sandbox.error().message));
    outcome.sandbox = std::move(*sandbox);
  }

  if (r.acceptor) {
    if (!r.durable_acceptance || r.resume_existing_run || r.existing_input_message_id) {
      return std::unexpected(invalid_parameter_text("invalid_run_acceptance_contract"));
    }
    auto accepted = r.acceptor->accept(conn, run_row(r));
    if (!accepted) return std::unexpected(accepted.error().text());
    outcome.input_message_id = accepted->run.input_message_id;
    outcome.start_required = accepted->kind == repos::RunAcceptanceKind::inserted;
    return outcome;
  }

  if (r.existing_input_message_id) {
    const std::string& id = *r.existing_input_message_id;
    auto message = repos::get_message(conn, id);
    if (!message) return std::unexpected(message.error().text());
    if (!*message) return std::unexpected(invalid_parameter_text(fmt::format("existing input message not found: {}", id)));
    if ((*message)->session_id != r.session_id || (*message)->role != "user") {
      return std::unexpected(
          invalid_parameter_text("existing input message must be a user message in the target session"));
    }
    if (!r.durable_acceptance) {
      outcome.input_message_id = id;
      return outcome;
    }
    repos::NewAgentRun run{.run_id = r.run_id,
                           .session_id = r.session_id,
                           .mode = r.mode,
                           .source_ref = r.source_ref,
                           .input_message_id = id,
                           .provider_id = r.model ? std::optional(r.model->first) : std::nullopt,
                           .model = r.model ? std::optional(r.model->second) : std::nullopt,
                           .source = r.source};
    // The row and its acceptance event are written together or not at all.
    auto tx = db::DbTransaction::begin(conn);
    if (!tx) return std::unexpected(tx.error().text());
    auto accepted = repos::accept_existing_input_run(conn, std::move(run), r.capability_snapshot);
    if (!accepted) return std::unexpected(accepted.error().text());
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error().text());
    outcome.input_message_id = accepted->run.input_message_id;
    outcome.start_required =
        accepted->kind == repos::RunAcceptanceKind::inserted ? true : r.resume_existing_run;
    return outcome;
  }

  if (!r.durable_acceptance) {
    auto stored = repos::append_session_message(conn, input_message(r, true));
    if (!stored) return std::unexpected(stored.error().text());
    return outcome;
  }

  const repos::InputRunAcceptance row = run_row(r);
  const AcceptancePause pause = r.pause ? r.pause : AcceptancePause(sleep_pause);
  for (int k = 1;; ++k) {
    auto accepted = accept_in_transaction(conn, row);
    if (accepted) {
      outcome.input_message_id = accepted->run.input_message_id;
      outcome.start_required = accepted->kind == repos::RunAcceptanceKind::inserted;
      return outcome;
    }
    if (!db::db_error_is_busy(accepted.error()) || k >= kAcceptanceAttempts) {
      return std::unexpected(accepted.error().text());
    }
    pause(std::chrono::milliseconds(std::min(2 * k + 1, 64)));
  }
}

orchestration::ProfileResolution override_orchestration_profile(orchestration::ProfileResolution resolved,
                                                                bool durable_acceptance, bool managed_plan) {
  if (managed_plan && !resolved.features.session_lane) {
    return orchestration::resolve_orchestration_profile("managed-plan-beta");
  }
  if (durable_acceptance && !resolved.features.ledger_on()) {
    return orchestration::resolve_orchestration_profile("ledger-shadow");
  }
  return resolved;
}

db::DbStatus record_run_start_failure(db::DbConnection& conn, std::string_view run_id, std::string_view code,
                                      std::string_view message) {
  auto moved = repos::set_agent_run_status(conn, run_id, repos::RunStatus::failed,
                                           nlohmann::json{{"code", code}, {"message", message}});
  if (!moved) return std::unexpected(std::move(moved.error()));
  return {};
}

}  // namespace hadrel::app::runs
