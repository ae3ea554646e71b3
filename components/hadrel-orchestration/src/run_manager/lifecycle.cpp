#include <hadrel_orchestration/run_manager/lifecycle.hpp>

#include <hadrel_db/connection.hpp>
#include <hadrel_db/transaction.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_util/clock.hpp>

#include <fmt/format.h>

#include <thread>

#include "blocking_call.hpp"

namespace hadrel::orchestration {
namespace lifecycle_detail {

using blocking_detail::run_blocking;

struct AttemptError {
  std::string text;
  bool retry = false;
};
using Attempt = std::expected<void, AttemptError>;

AttemptError from_db(const db::DbError& error) { return {error.text(), db::db_error_is_busy(error)}; }

AttemptError final_error(std::string_view text) { return {std::string(text), false}; }

// A writer that moved the row between our read and our write; the caller may
// read again and retry.
bool is_state_version_conflict(const db::DbError& error) {
  return error.kind() == db::DbErrorKind::InvalidParameter && error.detail().starts_with("state version conflict for");
}

void sleep_pause(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

// Up to kLifecycleAttempts attempts; a retryable failure pauses 3, 5, 7 ms.
LifecycleStatus with_retries(const LifecyclePause& pause, const std::function<Attempt()>& attempt) {
  for (int k = 1;; ++k) {
    auto done = attempt();
    if (done) return {};
    if (!done.error().retry || k >= kLifecycleAttempts) return std::unexpected(std::move(done.error().text));
    pause(std::chrono::milliseconds(2 * k + 1));
  }
}

db::DbResult<repos::AgentRunRecord> read_run(db::DbConnection& conn, std::string_view run_id) {
  auto run = repos::get_agent_run(conn, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!*run) return std::unexpected(db::DbError::not_found());
  return std::move(**run);
}

// The journalled compare-and-set in one write transaction. BEGIN IMMEDIATE
// takes the write lock before the read, so a concurrent commit cannot turn
// the update into a stale-snapshot failure.
db::DbResult<bool> transition(db::DbConnection& conn, std::string_view run_id, std::int64_t expected_state_version,
                              RunStatus target, const nlohmann::json& payload,
                              std::optional<std::int64_t> new_generation) {
  auto tx = db::DbTransaction::begin_immediate(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto changed = repos::update_agent_run_cas(conn, run_id, expected_state_version, target, payload, new_generation);
  if (!changed) return std::unexpected(std::move(changed.error()));  // the guard rolls back
  if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return changed->has_value();
}

db::DbResult<db::DbConnection> open(const std::string& path) { return db::open_db_connection(path); }

#define HADREL_LIFECYCLE_TRY(name, expr)                          \
  auto name##_result = (expr);                                     \
  if (!name##_result) return std::unexpected(from_db(name##_result.error())); \
  auto name = std::move(*name##_result)

// Succeeds only when the row already shows exactly this generation and status.
Attempt confirm(db::DbConnection& conn, std::string_view run_id, std::int64_t generation, RunStatus target,
                std::string_view rejection) {
  HADREL_LIFECYCLE_TRY(run, read_run(conn, run_id));
  if (run.generation == generation && run.status == target) return {};
  return std::unexpected(final_error(rejection));
}

}  // namespace lifecycle_detail

using namespace lifecycle_detail;

DbRunLifecycleStore::DbRunLifecycleStore(std::string db_path, LifecyclePause pause)
    : db_path_(std::move(db_path)), pause_(pause ? std::move(pause) : LifecyclePause(sleep_pause)) {}

LifecycleResult<bool> DbRunLifecycleStore::has_wait_barrier_now(std::string_view session_id) const {
  if (session_id.empty()) return std::unexpected(std::string(kWaitBarrierSessionRequired));
  auto conn = open(db_path_);
  if (!conn) return std::unexpected(conn.error().text());
  auto row = conn->query_row(
      "SELECT COUNT(*) FROM run_waits w JOIN agent_runs r ON r.run_id = w.run_id "
      "WHERE w.session_id = ?1 AND w.status IN ('pending', 'resolved', 'claimed') "
      "AND r.session_id = w.session_id AND r.generation = w.generation "
      "AND NOT (w.status = 'pending' AND w.deadline_at IS NOT NULL AND w.deadline_at < ?2) "
      "AND r.status IN ('accepted', 'queued', 'running', 'waiting_approval', 'waiting_user', 'waiting_external', "
      "'verifying', 'cancel_requested')",
      *db::db_params(session_id, util::now_unix_ms()));
  if (!row) return std::unexpected(row.error().text());
  if (!*row) return false;
  auto count = (**row).get_i64(0);
  if (!count) return std::unexpected(count.error().text());
  return *count > 0;
}

LifecycleStatus DbRunLifecycleStore::mark_run_queued_now(const QueuedRunRow& run) const {
  return with_retries(pause_, [&]() -> Attempt {
    HADREL_LIFECYCLE_TRY(conn, open(db_path_));
    HADREL_LIFECYCLE_TRY(before, read_run(conn, run.run_id));
    nlohmann::json payload{{"source", repos::run_source_text(run.source)},
                           {"mode", run_mode_text(run.mode)},
                           {"inputMessageId", run.input_message_id ? nlohmann::json(*run.input_message_id)
                                                                   : nlohmann::json(nullptr)}};
    HADREL_LIFECYCLE_TRY(changed, transition(conn, run.run_id, before.state_version, RunStatus::queued, payload,
                                             std::nullopt));
    if (changed) return {};
    if (before.status != RunStatus::queued) return std::unexpected(final_error(kQueueTransitionRejected));
    HADREL_LIFECYCLE_TRY(after, read_run(conn, run.run_id));
    if (after.status == RunStatus::queued && after.generation == before.generation &&
        after.state_version == before.state_version) {
      return {};
    }
    return std::unexpected(final_error(kQueueSnapshotChanged));
  });
}

LifecycleStatus DbRunLifecycleStore::resume_run_running_now(std::string_view run_id, std::int64_t generation) const {
  return with_retries(pause_, [&]() -> Attempt {
    HADREL_LIFECYCLE_TRY(conn, open(db_path_));
    HADREL_LIFECYCLE_TRY(before, read_run(conn, run_id));
    HADREL_LIFECYCLE_TRY(changed, transition(conn, run_id, before.state_version, RunStatus::running,
                                             nlohmann::json{{"generation", generation}}, generation));
    if (changed) return {};
    return confirm(conn, run_id, generation, RunStatus::running, kGenerationStateRejected);
  });
}

LifecycleStatus DbRunLifecycleStore::start_queued_run_now(std::string_view run_id, std::int64_t expected_generation,
                                                          std::int64_t new_generation) const {
  return with_retries(pause_, [&]() -> Attempt {
    HADREL_LIFECYCLE_TRY(conn, open(db_path_));
    HADREL_LIFECYCLE_TRY(before, read_run(conn, run_id));
    if (before.generation != expected_generation || expected_generation >= new_generation ||
        before.status != RunStatus::queued) {
      return std::unexpected(final_error(kQueueGenerationRejected));
    }
    HADREL_LIFECYCLE_TRY(changed, transition(conn, run_id, before.state_version, RunStatus::running,
                                             nlohmann::json{{"generation", new_generation}}, new_generation));
    if (changed) return {};
    return std::unexpected(final_error(kQueueGenerationRejected));
  });
}

LifecycleStatus DbRunLifecycleStore::request_run_cancel_now(std::string_view run_id,
                                                            const CancelReason& reason) const {
  auto conn = open(db_path_);
  if (!conn) return std::unexpected(conn.error().text());
  auto before = read_run(*conn, run_id);
  if (!before) return std::unexpected(before.error().text());
  auto changed = transition(*conn, run_id, before->state_version, RunStatus::cancel_requested,
                            nlohmann::json{{"reason", cancel_reason_json(reason)}}, std::nullopt);
  if (!changed) return std::unexpected(changed.error().text());
  return {};  // unchanged counts as success
}

LifecycleStatus DbRunLifecycleStore::enter_run_wait_now(std::string_view run_id, std::int64_t generation,
                                                        WaitKind kind, std::string_view wait_id) const {
  auto conn = open(db_path_);
  if (!conn) return std::unexpected(conn.error().text());
  // The repository checks the generation and retries a busy store itself.
  auto entered = repos::set_agent_run_status_for_generation(
      *conn, run_id, generation, waiting_status_of(kind),
      nlohmann::json{{"waitId", std::string(wait_id)}, {"kind", wait_kind_text(kind)}});
  if (!entered) return std::unexpected(entered.error().text());
  if (!entered->has_value()) return std::unexpected(std::string(kStaleWaitRejected));
  return {};
}

LifecycleStatus DbRunLifecycleStore::persist_terminal_now(std::string_view run_id, std::int64_t generation,
                                                          const RunTerminalOutcome& outcome, bool unstarted) const {
  const RunStatus target = outcome.terminal_status();
  const nlohmann::json payload = outcome.journal_payload();
  return with_retries(pause_, [&]() -> Attempt {
    HADREL_LIFECYCLE_TRY(conn, open(db_path_));
    HADREL_LIFECYCLE_TRY(before, read_run(conn, run_id));
    bool precondition = before.generation == generation;
    if (unstarted) {
      precondition = precondition &&
                     (before.status == RunStatus::queued || before.status == RunStatus::cancel_requested);
    }
    if (precondition) {
      auto changed = transition(conn, run_id, before.state_version, target, payload, std::nullopt);
      if (!changed) {
        // A cancel request that moved the row since our read must not cost
        // the run its terminal status: read again and retry.
        AttemptError error = from_db(changed.error());
        error.retry = error.retry || is_state_version_conflict(changed.error());
        return std::unexpected(std::move(error));
      }
      if (*changed) return {};
    }
    return confirm(conn, run_id, generation, target, kGenerationStateRejected);
  });
}

LifecycleStatus DbRunLifecycleStore::fail_run_now(std::string_view run_id, std::string_view code) const {
  auto conn = open(db_path_);
  if (!conn) return std::unexpected(conn.error().text());
  auto before = read_run(*conn, run_id);
  if (!before) return std::unexpected(before.error().text());
  auto changed = transition(*conn, run_id, before->state_version, RunStatus::failed,
                            nlohmann::json{{"code", std::string(code)}, {"message", std::string(code)}}, std::nullopt);
  if (!changed) return std::unexpected(changed.error().text());
  return {};  // unchanged counts as success
}

boost::asio::awaitable<LifecycleResult<bool>> DbRunLifecycleStore::has_wait_barrier(std::string session_id) {
  auto call = run_blocking<LifecycleResult<bool>>([this, session_id] { return has_wait_barrier_now(session_id); });
  co_return co_await std::move(call);
}

boost::asio::awaitable<LifecycleStatus> DbRunLifecycleStore::ensure_run_queued(QueuedRunRow run) {
  auto call = run_blocking<LifecycleStatus>([this, run = std::move(run)] { return mark_run_queued_now(run); });
  co_return co_await std::move(call);
}

boost::asio::awaitable<LifecycleStatus> DbRunLifecycleStore::mark_run_queued(QueuedRunRow run) {
  auto call = run_blocking<LifecycleStatus>([this, run = std::move(run)] { return mark_run_queued_now(run); });
  co_return co_await std::move(call);
}

boost::asio::awaitable<LifecycleStatus> DbRunLifecycleStore::resume_run_running(std::string run_id,
                                                                                std::int64_t generation) {
  auto call = run_blocking<LifecycleStatus>([this, run_id, generation] { return resume_run_running_now(run_id, generation); });
  co_return co_await std::move(call);
}

boost::asio::awaitable<LifecycleStatus> DbRunLifecycleStore::start_queued_run(std::string run_id,
                                                                              std::int64_t expected_generation,
                                                                              std::int64_t new_generation) {
  auto call = run_blocking<LifecycleStatus>([this, run_id, expected_generation, new_generation] {
    return start_queued_run_now(run_id, expected_generation, new_generation);
  });
  co_return co_await std::move(call);
}

boost::asio::awaitable<LifecycleStatus> DbRunLifecycleStore::request_run_cancel(std::string run_id,
                                                                                CancelReason reason) {
  auto call = run_blocking<LifecycleStatus>([this, run_id, reason] { return request_run_cancel_now(run_id, reason); });
  co_return co_await std::move(call);
}

boost::asio::awaitable<LifecycleStatus> DbRunLifecycleStore::enter_run_wait(std::string run_id,
                                                                            std::int64_t generation, WaitKind kind,
                                                                            std::string wait_id) {
  auto call = run_blocking<LifecycleStatus>(
      [this, run_id, generation, kind, wait_id] { return enter_run_wait_now(run_id, generation, kind, wait_id); });
  co_return co_await std::move(call);
}

boost::asio::awaitable<LifecycleStatus> DbRunLifecycleStore::persist_run_terminal(std::string run_id,
                                                                                  std::int64_t generation,
                                                                                  RunTerminalOutcome outcome) {
  auto call = run_blocking<LifecycleStatus>(
      [this, run_id, generation, outcome] { return persist_terminal_now(run_id, generation, outcome, false); });
  co_return co_await std::move(call);
}

boost::asio::awaitable<LifecycleStatus> DbRunLifecycleStore::persist_unstarted_run_terminal(
    std::string run_id, std::int64_t generation, RunTerminalOutcome outcome) {
  auto call = run_blocking<LifecycleStatus>(
      [this, run_id, generation, outcome] { return persist_terminal_now(run_id, generation, outcome, true); });
  co_return co_await std::move(call);
}

boost::asio::awaitable<LifecycleStatus> DbRunLifecycleStore::fail_run(std::string run_id, std::string code) {
  auto call = run_blocking<LifecycleStatus>([this, run_id, code] { return fail_run_now(run_id, code); });
  co_return co_await std::move(call);
}

}  // namespace hadrel::orchestration
#undef HADREL_LIFECYCLE_TRY
