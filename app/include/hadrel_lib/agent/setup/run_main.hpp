// The run's main sequence and the scope around it: the run gets its model
// client (inside the usage-ledger scope when the ledger is on), registers
// itself, writes its row and start journal entry, emits `run_started`, fires
// `run/created`, runs loop setup as often as the run continues, and ends in
// terminal handling, whose outcome it returns.
#pragma once

#include <hadrel_lib/agent/interaction_notify.hpp>
#include <hadrel_lib/agent/run/persist.hpp>
#include <hadrel_lib/agent/setup/loop_setup.hpp>
#include <hadrel_lib/agent/setup/terminal_handling.hpp>
#include <hadrel_lib/commands/runs/run_start_services.hpp>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace hadrel::llm {
class LlmClient;
}

namespace hadrel::app::agent_setup {

struct RunMainServices {
  LoopSetupServices loop;  // its model client is the run's own, set by the run scope
  std::shared_ptr<TerminalServices> terminal = std::make_shared<TerminalServices>();
  std::shared_ptr<RunHookSender> hooks;  // none: no run hook is told
  std::shared_ptr<agent_run::ChannelOutboundSender> channel_outbound;  // none: IM notices are not sent
  // The HTTP model client of a run; none: a fresh client of the LLM client library.
  std::function<std::shared_ptr<llm::LlmClient>()> llm_client;
  agent_run::LedgerPause ledger_pause;  // the busy retries' wait; none sleeps the thread
};

// The main sequence with the run's model client. Returns the terminal outcome.
boost::asio::awaitable<orchestration::RunTerminalOutcome> run_main(std::shared_ptr<const agent_run::RunParams> params,
                                                                   std::shared_ptr<RunMainServices> services);

// The model client and, with HADREL_LLM_USAGE_LEDGER exactly "on", the run's
// usage ledger around run_main.
boost::asio::awaitable<orchestration::RunTerminalOutcome> run_scope(std::shared_ptr<const agent_run::RunParams> params,
                                                                    std::shared_ptr<RunMainServices> services);

// The run body the run start hands runs to.
std::shared_ptr<runs::RunBody> make_run_body(std::shared_ptr<RunMainServices> services);

}  // namespace hadrel::app::agent_setup
