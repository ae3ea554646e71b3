// The end of a run in the run ledger and on the event stream: the durable
// terminal write (row status, journal entry with the primary cause, the
// journaled event on the sink) with its busy retries, the legacy `done`
// events, the failure log line, the resumed-goal message, and the run-end
// notices and statistics the loop sends when a run has finished.
// Runs on the run's task; blocking (SQL, retry sleeps).
#pragma once

#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_lib/agent/run/params.hpp>
#include <hadrel_lib/agent/run/persist.hpp>
#include <hadrel_lib/agent/setup/run_cells.hpp>
#include <hadrel_orchestration/run_manager/terminals.hpp>
#include <hadrel_repos/run_hooks_settings.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::app::agent_run {

// True when the terminal was recorded through the run ledger and its
// journaled event emitted; false tells the caller to emit the plain event.
bool persist_run_terminal_ledger(agent_runtime::RunEventSink& sink, const RunParams& run,
                                 const orchestration::RunWorkerOutcome& outcome, const LedgerPause& pause = {});

// "userRequested", "replaced", "shutdown", or the trimmed free text ("other" when blank).
std::string cancel_reason_word(const orchestration::CancelReason& reason);
// "UserRequested", "Replaced", "Shutdown", `Other("…")`.
std::string cancel_reason_debug(const orchestration::CancelReason& reason);

// The legacy `done` events. `conn` (may be null) finds the final assistant message of a success.
agent_runtime::DoneEvent build_success_done_event(const RunParams& run, db::DbConnection* conn);
agent_runtime::DoneEvent build_cancel_done_event(const RunParams& run, const orchestration::CancelReason& reason);
// The `error` event of a Failed or NeedsReconciliation ending.
agent_runtime::ErrorEvent build_terminal_error_event(const RunParams& run,
                                                     const orchestration::RunWorkerOutcome& outcome);

// A copy of the run's quota failure when the code is "QUOTA_EXCEEDED" and not retryable.
std::optional<repos::QuotaFailure> quota_failure_for(const RunParams& run, std::string_view code, bool retryable);

// One error line "run failed run_id=… session=<sha256 of the session id> code=… kind=… retryable=… message=… detail=…".
std::string run_failure_log_line(const RunParams& run, std::string_view code, const std::optional<std::string>& kind,
                                 bool retryable, std::string_view message, const std::optional<std::string>& detail);
void log_run_failure(const RunParams& run, std::string_view code, const std::optional<std::string>& kind,
                     bool retryable, std::string_view message, const std::optional<std::string>& detail);
void report_failure_message_persist_error(const RunParams& run, std::string_view code, std::string_view error);

// A user message of the run's session with the text wrapped for `source`.
std::expected<void, std::string> persist_resume_message(db::DbConnection& conn, const RunParams& run,
                                                        std::string_view text, std::string_view source);

// The rule of the list for an event, tool and path: deny, approve, notice,
// params first in that order, else the first other match.
std::optional<repos::ToolHookRule> find_tool_hook(const std::vector<repos::ToolHookRule>& rules,
                                                  std::string_view event, std::string_view tool,
                                                  std::optional<std::string_view> path);

// The "notice" rules of "stop" and "complete" as system messages, journal entries and `run_phase` events.
void emit_run_end_notices(db::DbConnection& conn, const RunParams& run, agent_runtime::RunEventSink& sink,
                          const std::vector<repos::ToolHookRule>& rules);

// What a run counted; the waiting totals come from the session's wait registry.
struct SessionStatsInputs {
  std::uint32_t turns = 0;
  std::uint32_t steps = 0;
  std::uint64_t llm_ms = 0;
  std::uint64_t tool_ms = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cached_tokens = 0;
  bool cached_known = false;
};

agent_runtime::SessionStatsEvent build_session_stats(const RunParams& run, const SessionStatsInputs& in);
void emit_session_stats(agent_runtime::RunEventSink& sink, const RunParams& run, const SessionStatsInputs& in);

}  // namespace hadrel::app::agent_run
