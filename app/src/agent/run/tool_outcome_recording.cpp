#include <hadrel_lib/agent/run/tool_outcome_recording.hpp>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_db/transaction.hpp>
#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_lib/agent/run/run_store_writes.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/channel_run_reply_targets.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_repos/run_waits_repo.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_run {
namespace outcome_detail {

constexpr int kFailureFactAttempts = 32;
constexpr std::string_view kAskUserWaitKind = "ask_user_answer_v1";

struct StoreFailure {
  std::string message;
  bool failure_fact = false;
};

db::DbStatus complete_answered_question(db::DbConnection& conn, const RunRecord& run, const std::string& call_id) {
  auto wait = repos::find_run_wait_for_tool_call(conn, run.run_id, call_id);
  if (!wait) return std::unexpected(wait.error());
  if (!*wait || (*wait)->kind != kAskUserWaitKind || (*wait)->status != repos::RunWaitStatus::resolved) return {};
  const std::int64_t now = util::now_unix_ms();
  auto updated = conn.execute_with(
      "UPDATE run_waits SET status='completed', revision=revision+1, completed_at=?, updated_at=?, "
      "lease_owner='question-live-v1' WHERE wait_id=? AND revision=? AND status='resolved'",
      now, now, (*wait)->wait_id, (*wait)->revision);
  if (!updated) return std::unexpected(updated.error());
  if (*updated == 0) return {};
  auto journaled = repos::append_run_event(conn, run.run_id, run.session_id, "RunResumed", 0, (*wait)->generation,
                                           nlohmann::json{{"wait", (*wait)->wait_id}}, now);
  if (!journaled) return std::unexpected(journaled.error());
  return {};
}

// A failed queue_channel_delivery whose run has no way back to its chat.
db::DbResult<std::string> failure_code(db::DbConnection& conn, const RunRecord& run, std::string_view tool_name) {
  if (tool_name != "queue_channel_delivery") return std::string("TOOL_EXECUTION_FAILED");
  // The channel store's tables exist only once the IM channel store was set up;
  // without them the run has no reply target.
  auto table = conn.query_row("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'channel_run_reply_targets'");
  if (!table) return std::unexpected(table.error());
  if (*table) {
    auto target = repos::load_channel_run_reply_target(conn, run.run_id);
    if (!target) return std::unexpected(target.error());
    if (*target) return std::string("TOOL_EXECUTION_FAILED");
  }
  auto action = conn.query_row(
      "SELECT payload_json FROM run_completion_actions WHERE run_id = ? AND kind = ? AND action_key = ?",
      db::DbParams{db::DbValue::text(run.run_id), db::DbValue::text("channel_auto_reply"),
                   db::DbValue::text("channel_auto_reply")});
  if (!action) return std::unexpected(action.error());
  return std::string(*action ? "TOOL_EXECUTION_FAILED" : "CHANNEL_REPLY_TARGET_MISSING");
}

std::string_view safe_summary(std::string_view code) {
  return code == "CHANNEL_REPLY_TARGET_MISSING" ? "The channel reply target is unavailable."
                                                : "The tool execution failed.";
}

db::DbStatus write_failure_fact_once(db::DbConnection& conn, const RunRecord& run, const std::string& code,
                                     const std::string& tool_name, const std::string& call_id) {
  auto tx = db::DbTransaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  auto stored = repos::get_agent_run(conn, run.run_id);
  if (!stored) return std::unexpected(stored.error());
  if (*stored && (*stored)->session_id != run.session_id) {
    return std::unexpected(db::DbError::invalid_parameter("tool failure session does not match run"));
  }
  const std::int64_t now = util::now_unix_ms();
  const std::int64_t state_version = *stored ? (*stored)->state_version : 0;
  const std::int64_t generation = *stored ? (*stored)->generation : run.generation;
  auto entry = repos::append_run_event(
      conn, run.run_id, run.session_id, "tool.execution.failed", state_version, generation,
      nlohmann::json{{"code", code}, {"safeSummary", safe_summary(code)}, {"tool", tool_name}, {"callId", call_id}}, now);
  if (!entry) return std::unexpected(entry.error());
  auto marked = conn.execute_with(
      "UPDATE agent_runs SET primary_cause_journal_id = ?, updated_at = ? WHERE run_id = ? AND "
      "primary_cause_journal_id IS NULL",
      entry->journal_id, now, run.run_id);
  if (!marked) return std::unexpected(marked.error());
  return tx->commit();
}

db::DbStatus write_failure_fact(db::DbConnection& conn, const RunRecord& run, const std::string& tool_name,
                                const std::string& call_id) {
  auto code = failure_code(conn, run, tool_name);
  if (!code) return std::unexpected(code.error());
  if (util::is_blank(*code) || util::is_blank(tool_name) || util::is_blank(call_id)) {
    return std::unexpected(db::DbError::invalid_parameter("tool failure code, tool and call_id are required"));
  }
  for (int attempt = 0;; ++attempt) {
    auto written = write_failure_fact_once(conn, run, *code, tool_name, call_id);
    if (written || !db::db_error_is_busy(written.error()) || attempt + 1 >= kFailureFactAttempts) return written;
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 2 * attempt));
  }
}

// The store job of one tool outcome; a named type, since a lambda written in a
// coroutine has no linkage and unity builds warn once the job's frame holds it.
struct RecordOutcomeJob {
  const RunRecord* run_record;
  std::string call_id;
  std::string tool_name;
  std::string result_text;
  bool failed;
  bool ledger;

  std::expected<void, StoreFailure> operator()(db::DbConnection& conn) const {
    const RunRecord& run = *run_record;
    repos::MessageRecord message;
    message.session_id = run.session_id;
    message.role = "tool";
    message.content = result_text;
    message.run_id = run.run_id;
    message.tool_call_id = call_id;
    message.tool_is_error = failed;
    if (auto appended = append_message_in_one_write(conn, std::move(message)); !appended) {
      return std::unexpected(StoreFailure{appended.error().text(), false});
    }
    if (tool_name == "ask_user") {
      if (auto done = complete_answered_question(conn, run, call_id); !done) {
        return std::unexpected(StoreFailure{done.error().text(), false});
      }
    }
    if (failed && ledger) {
      if (auto fact = write_failure_fact(conn, run, tool_name, call_id); !fact) {
        return std::unexpected(StoreFailure{fact.error().text(), true});
      }
    }
    return {};
  }
};

}  // namespace outcome_detail

boost::asio::awaitable<std::expected<void, RunStop>> record_tool_outcome(const RegularTaskState& state,
                                                                         std::string call_id, std::string tool_name,
                                                                         std::string result_text, bool failed) {
  using namespace outcome_detail;
  const RunRecord& run = state.run;
  const bool ledger = run.durable_ledger_on();
  RecordOutcomeJob job{&run, call_id, tool_name, result_text, failed, ledger};
  // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
  auto task = run_store_job(state.store, std::move(job));
  auto stored = co_await std::move(task);
  if (!stored) {
    std::string message =
        stored.error().failure_fact
            ? fmt::format("持久化工具 `{}`（call_id={}）{}失败，已停止后续调度以避免上下文配对损坏", tool_name, call_id,
                          "结构化失败事实")
            : stored.error().message;
    co_return std::unexpected(RunStop{std::string(kToolOutcomePersistFailed), std::move(message), "persist_failed",
                                      stored.error().failure_fact ? std::optional(stored.error().message) : std::nullopt});
  }
  agent_runtime::ToolResultEvent event;
  event.run_id = run.run_id;
  event.call_id = std::move(call_id);
  event.result = std::move(result_text);
  event.is_error = failed;
  state.events->emit(std::move(event));
  co_return std::expected<void, RunStop>{};
}

}  // namespace hadrel::app::agent_run
