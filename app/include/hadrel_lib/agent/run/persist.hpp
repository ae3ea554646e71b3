// The run ledger writes of a run that is not driven by the run manager: its
// `agent_runs` row moved (or inserted) to running with the start journal
// entry, and its terminal status at the end. Both are written only with the
// runLedger and eventJournal switches on; their failures never change how
// the run goes on. Blocking: call them where the database may block.
#pragma once

#include <hadrel_lib/agent/run/params.hpp>
#include <hadrel_orchestration/run_manager/terminals.hpp>

#include <chrono>
#include <functional>

namespace hadrel::app::agent_run {

// The busy retry's wait; the default sleeps the calling thread.
using LedgerPause = std::function<void(std::chrono::milliseconds)>;
inline constexpr int kLedgerAttempts = 32;

// True when the row now shows the run as running.
bool persist_run_started(const RunParams& params, const LedgerPause& pause = {});

// True when the row now shows the outcome's terminal status.
bool record_ledger_terminal(const RunParams& params, const orchestration::RunTerminalOutcome& outcome,
                            const LedgerPause& pause = {});

}  // namespace hadrel::app::agent_run
