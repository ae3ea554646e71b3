#include <hadrel_lib/agent/setup/terminal_handling.hpp>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_core/context/token_economy.hpp>
#include <hadrel_agent_runtime/checkpoint/checkpoint_writer.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_lib/agent/korrin/decision_registry.hpp>
#include <hadrel_lib/agent/run/terminal_ledger.hpp>
#include <hadrel_lib/agent/setup/run_cells.hpp>
#include <hadrel_lib/agent/setup/run_lifecycle.hpp>
#include <hadrel_lib/agent/setup/run_registrations.hpp>
#include <hadrel_lib/commands/runs/task_key_guard.hpp>
#include <hadrel_lib/tools/jobs/job_registry.hpp>
#include <hadrel_orchestration/run_manager/run_control.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_repos/session_side_records.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/host_paths.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/staged_publication.hpp>
#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_setup {
namespace terminal_handling_detail {

using orchestration::RunTerminalOutcome;
using orchestration::RunWorkerOutcome;
using EndKind = RunWorkerOutcome::Kind;
using agent_run::RunParams;

constexpr std::string_view kAgentTarget = "tolvane::agent";

void emit(const RunParams& run, agent_runtime::RunEvent event) {
  if (run.sink) run.sink->emit(std::move(event));
}

db::DbResult<db::DbConnection> open_store(const RunParams& run) {
  return db::open_db_connection(run.paths.db_path.string());
}

// 1. In-progress to-dos go back to pending.
void converge_todos(const RunParams& run) {
  auto conn = open_store(run);
  if (!conn) {
    util::write_stderr_line(fmt::format("[agent] 收敛终态 TODO 失败（不影响运行终态）: {}", conn.error().text()));
    return;
  }
  auto todos = repos::get_session_todos(*conn, run.session_id);
  if (!todos) {
    util::write_stderr_line(fmt::format("[agent] 收敛终态 TODO 失败（不影响运行终态）: {}", todos.error().text()));
    return;
  }
  bool changed = false;
  for (auto& item : *todos) {
    if (item.status == "in_progress") {
      item.status = "pending";
      changed = true;
    }
  }
  if (!changed) return;
  if (auto saved = repos::put_session_todos(*conn, run.session_id, *todos); !saved) {
    util::write_stderr_line(fmt::format("[agent] 收敛终态 TODO 失败（不影响运行终态）: {}", saved.error().text()));
    return;
  }
  emit(run, agent_runtime::TodoUpdateEvent{run.run_id, *todos});
}

std::expected<void, std::string> write_handoff(const RunParams& run, std::string_view error_code,
                                               std::vector<std::string> todo_ids) {
  const auto collections = run.cells->collections.get();
  nlohmann::ordered_json handoff{{"schemaVersion", 1},
                                 {"runId", run.run_id},
                                 {"endedAt", util::now_unix_ms()},
                                 {"errorCode", error_code},
                                 {"officeSkillReady", run.cells->office_skill_ready.get()},
                                 {"skillsLoaded", collections.skills_loaded},
                                 {"observedWritePaths", collections.observed_write_paths},
                                 {"successfulCommands", collections.successful_commands},
                                 {"todoIds", std::move(todo_ids)}};
  const auto path = last_run_handoff_path(run);
  if (path.empty()) return std::unexpected(std::string("invalid session id"));
  if (auto made = util::create_dir_all_owned(path.parent_path()); !made) {
    return std::unexpected(util::io_error_text(made.error()));
  }
  return util::write_file_atomic(path, handoff.dump());
}

// 2. The last-run handoff.
void settle_handoff(const RunParams& run, const RunWorkerOutcome& outcome) {
  switch (outcome.kind()) {
    case EndKind::succeeded: {
      if (!run.cells->collections.get().observed_write_paths.empty()) {
        (void)write_handoff(run, "", {});
      } else if (auto path = last_run_handoff_path(run); !path.empty()) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
      }
      return;
    }
    case EndKind::failed:
    case EndKind::needs_reconciliation: {
      if (!is_incomplete_code(outcome.code())) return;
      std::vector<std::string> ids;
      if (auto conn = open_store(run)) {
        if (auto todos = repos::get_session_todos(*conn, run.session_id)) {
          for (const auto& item : *todos) {
            if (item.status == "in_progress" || item.status == "pending") ids.push_back(item.id);
          }
        }
      }
      if (auto written = write_handoff(run, outcome.code(), std::move(ids)); !written) {
        util::write_stderr_line(fmt::format("[agent] 写入 last-run-handoff 失败（忽略）: {}", written.error()));
      }
      return;
    }
    case EndKind::cancelled: {
      using R = orchestration::CancelReason::Kind;
      const auto reason = outcome.cancel_reason().kind;
      if (reason == R::user_requested || reason == R::replaced) (void)write_handoff(run, "CANCELLED", {});
      return;
    }
    case EndKind::waiting:
      return;
  }
}

void remove_gate_messages(const RunParams& run) {
  auto conn = open_store(run);
  if (!conn) {
    util::logger(kAgentTarget)->warn("成功终态清理 gate 消息失败：无法打开数据库 session_id={}", run.session_id);
    return;
  }
  std::vector<std::string> ids;
  auto params = db::db_params(run.session_id);
  if (!params) return;
  auto rows = conn->query_rows("SELECT id FROM messages WHERE session_id = ? AND role = 'user' AND source = 'gate'",
                               std::move(*params));
  if (!rows) {
    util::logger(kAgentTarget)
        ->warn("成功终态清理 gate 消息失败 session_id={} err={}", run.session_id, rows.error().text());
    return;
  }
  for (const auto& row : *rows) {
    if (auto id = row.get_string(0)) ids.push_back(std::move(*id));
  }
  if (ids.empty()) return;
  if (auto deleted = repos::delete_messages_by_ids(*conn, ids); !deleted) {
    util::logger(kAgentTarget)
        ->warn("成功终态清理 gate 消息失败 session_id={} err={}", run.session_id, deleted.error().text());
  }
}

// 5. The failure message in the conversation.
void persist_failure_message(const RunParams& run, const RunWorkerOutcome& outcome, const std::string& text) {
  auto conn = open_store(run);
  if (!conn) {
    agent_run::report_failure_message_persist_error(run, outcome.code(), conn.error().text());
    return;
  }
  std::string content = text;
  if (outcome.kind() == EndKind::failed) {
    auto messages = repos::list_session_messages(*conn, run.session_id);
    if (messages) {
      for (const auto& m : *messages) {
        if (m.role == "assistant" && m.run_id == run.run_id &&
            !util::is_blank(agent_core::strip_internal_context(m.content))) {
          return;
        }
      }
    }
    const std::string stripped = agent_core::strip_internal_context(outcome.message());
    if (!util::is_blank(stripped)) {
      content = stripped;
    } else if (const std::string_view trimmed = util::trim_unicode(outcome.message()); !trimmed.empty()) {
      content = std::string(trimmed);
    } else {
      content = "出了点问题，请稍后再试";
    }
  }
  repos::MessageRecord message;
  message.session_id = run.session_id;
  message.role = "assistant";
  message.run_id = run.run_id;
  message.content = std::move(content);
  message.source = "run_error:" + outcome.code();
  message.created_at = util::now_unix_ms();
  if (auto stored = repos::append_session_message(*conn, std::move(message)); !stored) {
    agent_run::report_failure_message_persist_error(run, outcome.code(),
                                                    fmt::format("持久化失败助手消息失败：{}", stored.error().text()));
  }
}

bool record_ledger(const RunParams& run, const RunWorkerOutcome& outcome, const TerminalServices& services) {
  if (!run.sink) return false;
  return agent_run::persist_run_terminal_ledger(*run.sink, run, outcome, services.ledger_pause);
}

// 3./4./5. The per-kind effects.
void per_kind_effects(const RunParams& run, const RunWorkerOutcome& outcome, const TerminalServices& services) {
  switch (outcome.kind()) {
    case EndKind::succeeded: {
      remove_gate_messages(run);
      runs::release_task_keys(run.run_id);
      if (!record_ledger(run, outcome, services)) {
        auto conn = open_store(run);
        emit(run, agent_run::build_success_done_event(run, conn ? &*conn : nullptr));
      }
      return;
    }
    case EndKind::cancelled: {
      if (services.abort_session_jobs) services.abort_session_jobs(run.session_id);
      jobs::JobRegistry::instance().terminate_session(run.session_id);
      runs::release_task_keys(run.run_id);
      if (!record_ledger(run, outcome, services)) {
        emit(run, agent_run::build_cancel_done_event(run, outcome.cancel_reason()));
      }
      return;
    }
    case EndKind::failed: {
      agent_run::log_run_failure(run, outcome.code(), outcome.category(), outcome.retryable(), outcome.message(),
                                 outcome.detail());
      persist_failure_message(run, outcome, outcome.message());
      runs::release_task_keys(run.run_id);
      if (!record_ledger(run, outcome, services)) emit(run, agent_run::build_terminal_error_event(run, outcome));
      emit(run, agent_runtime::DoneEvent{.run_id = run.run_id});
      return;
    }
    case EndKind::needs_reconciliation: {
      agent_run::log_run_failure(run, outcome.code(), std::nullopt, outcome.incomplete_work(), outcome.message(),
                                 std::nullopt);
      const std::string text =
          outcome.code() == "RUN_INCOMPLETE" ? std::string("任务尚未结束，可继续未完成工作") : outcome.message();
      persist_failure_message(run, outcome, text);
      runs::release_task_keys(run.run_id);
      if (!record_ledger(run, outcome, services)) emit(run, agent_run::build_terminal_error_event(run, outcome));
      emit(run, agent_runtime::DoneEvent{.run_id = run.run_id});
      return;
    }
    case EndKind::waiting:
      return;
  }
}

RunHookEvent terminal_hook_event(const RunParams& run, const RunWorkerOutcome& outcome) {
  RunHookEvent e;
  e.run_id = run.run_id;
  e.session_id = run.session_id;
  switch (outcome.kind()) {
    case EndKind::succeeded:
      e.name = "RunSucceeded";
      e.status = "succeeded";
      break;
    case EndKind::failed:
      e.name = "RunFailed";
      e.status = "failed";
      e.code = outcome.code();
      e.message = outcome.message();
      break;
    case EndKind::waiting:
      e.name = "RunFailed";
      e.status = "failed";
      e.code = "invariant_violation";
      e.message = fmt::format("unexpected waiting outcome: {} ({})", outcome.wait_id(),
                              orchestration::wait_kind_text(outcome.wait_kind()));
      break;
    case EndKind::cancelled:
      e.name = "RunCancelled";
      e.status = "cancelled";
      e.code = "CANCELLED";
      e.message = agent_run::cancel_reason_debug(outcome.cancel_reason());
      break;
    case EndKind::needs_reconciliation:
      e.name = "RunNeedsReconciliation";
      e.status = "needs_reconciliation";
      e.code = "NEEDS_RECONCILIATION";
      e.message = outcome.message();
      break;
  }
  return e;
}

void start_post_run_memory(const RunParams& run, const RunWorkerOutcome& outcome, const TerminalServices& services) {
  if (outcome.kind() == EndKind::waiting || !services.start_post_run_memory) return;
  auto binding = run.cells->memory_binding.get();
  if (!binding) return;
  if (!services.intl_edition) {
    if (outcome.kind() != EndKind::succeeded) return;
    auto holder = data_root_holder(run.paths.memory_dir, run.run_id);
    if (!holder || holder->superseded) return;
  }
  services.start_post_run_memory(PostRunMemoryContext{run.session_id, run.run_id, run.paths.memory_dir, *binding});
}

}  // namespace terminal_handling_detail

using namespace terminal_handling_detail;

bool is_incomplete_code(std::string_view code) {
  return code == "RUN_INCOMPLETE" || code == "EVIDENCE_EXHAUSTED" || code == "TASK_GATE_EXHAUSTED" ||
         code == "FINISH_CONTRACT_EXHAUSTED";
}

RunWorkerOutcome worker_outcome_from_exit(const LoopExit& exit) {
  switch (exit.kind) {
    case LoopExit::Kind::ordinary:
      return RunWorkerOutcome::succeeded({});
    case LoopExit::Kind::cancelled:
      return RunWorkerOutcome::cancelled(orchestration::CancelReason::user_requested());
    case LoopExit::Kind::failed_message:
      return RunWorkerOutcome::failed("INTERNAL", exit.message);
    case LoopExit::Kind::failed_error:
      return RunWorkerOutcome::failed(exit.code, exit.message, exit.error_kind, exit.detail, exit.retryable);
    case LoopExit::Kind::incomplete_message:
      return RunWorkerOutcome::needs_reconciliation("INTERNAL", exit.message, false);
    case LoopExit::Kind::incomplete_coded:
      return RunWorkerOutcome::needs_reconciliation(exit.code, exit.message, is_incomplete_code(exit.code));
  }
  return RunWorkerOutcome::failed("INTERNAL", exit.message);
}

RunTerminalOutcome normalize_run_outcome(const RunWorkerOutcome& outcome) {
  if (auto normalized = outcome.normalize()) return *normalized;
  return RunTerminalOutcome::failed("invariant_violation", "normalized legacy run outcome was unexpectedly non-terminal");
}

std::filesystem::path last_run_handoff_path(const agent_run::RunParams& run) {
  auto dir = util::validated_session_dir(run.paths.memory_dir, run.session_id);
  return dir ? *dir / "last-run-handoff.json" : std::filesystem::path{};
}

void send_run_hook(const TerminalServices& services, const RunHookEvent& event) {
  if (services.hooks && services.hook_config) services.hooks->send(*services.hook_config, event);
}

boost::asio::awaitable<RunTerminalOutcome> finish_run(std::shared_ptr<const agent_run::RunParams> run_ptr,
                                                      RunWorkerOutcome outcome,
                                                      std::shared_ptr<TerminalServices> services) {
  const RunParams& run = *run_ptr;
  if (!services) services = std::make_shared<TerminalServices>();
  const EndKind kind = outcome.kind();
  if (kind == EndKind::cancelled || kind == EndKind::failed || kind == EndKind::needs_reconciliation) converge_todos(run);
  settle_handoff(run, outcome);
  per_kind_effects(run, outcome, *services);
  send_run_hook(*services, terminal_hook_event(run, outcome));
  if (auto registry = run.cells->lifecycle.get()) {
    auto disposing = agent_loop::dispose_run_lifecycle(std::move(registry));
    co_await std::move(disposing);
  }
  if (kind == EndKind::succeeded) {
    bool settled = true;
    if (services->wait_checkpoint) {
      auto waiting = services->wait_checkpoint(run.session_id, kCheckpointGrace);
      settled = co_await std::move(waiting);
    } else if (agent_runtime::checkpoint_writer_in_flight(run.session_id)) {
      auto waiting = agent_runtime::wait_for_checkpoint_writer(run.session_id, kCheckpointGrace);
      settled = co_await std::move(waiting);
    }
    if (!settled) {
      util::logger(kAgentTarget)
          ->warn("checkpoint writer did not settle before completed-run grace expired run_id={} session_id={}",
                 run.run_id, run.session_id);
    }
  }
  start_post_run_memory(run, outcome, *services);
  orchestration::unregister_run_control(run.run_id);
  // The run's tool catalogue and activations are kept per run id: an ended run's would stay for good.
  agent_core::forget_tool_exposure_run(run.run_id);
  agent_korrin::forget_run_decision(run.run_id);
  co_return normalize_run_outcome(outcome);
}

}  // namespace hadrel::app::agent_setup
#pragma GCC diagnostic pop
