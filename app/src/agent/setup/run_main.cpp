#include <hadrel_lib/agent/setup/run_main.hpp>

#include <hadrel_agent_core/model/model_client.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_agent_runtime/running_runs.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_bridge.hpp>
#include <hadrel_lib/agent/run/terminal_ledger.hpp>
#include <hadrel_lib/agent/setup/plugin_mcp_tools.hpp>
#include <hadrel_lib/agent/setup/plugin_mcp_warmup.hpp>
#include <hadrel_lib/agent/setup/run_cells.hpp>
#include <hadrel_lib/agent/setup/run_lifecycle.hpp>
#include <hadrel_lib/agent/setup/run_registrations.hpp>
#include <hadrel_lib/agent/setup/telemetry_context.hpp>
#include <hadrel_lib/commands/runs/task_key_guard.hpp>
#include <hadrel_llm/llm_client.hpp>
#include <hadrel_llm/usage_ledger.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/runtime.hpp>
#include <hadrel_util/task_spawner.hpp>
#include <hadrel_util/text.hpp>

#include <fmt/format.h>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_setup {
namespace run_main_detail {

using agent_run::RunParams;
using orchestration::RunTerminalOutcome;
using orchestration::RunWorkerOutcome;

// The run's hook configuration; none (with the warning) when it cannot be read.
std::optional<repos::RunHooksSettings> load_hook_config(const RunParams& run) {
  auto fail = [](std::string_view error) {
    util::logger("tolvane::hooks")->warn("load hooks failed: {}", error);
    return std::nullopt;
  };
  // The open and the read as one blocking job, not a hop for each statement.
  auto stored = db::run_db_call([&]() -> db::DbResult<std::optional<std::string>> {
    auto conn = db::open_db_connection(run.paths.db_path.string());
    if (!conn) return std::unexpected(std::move(conn.error()));
    return repos::get_setting_value(*conn, "hooks");
  });
  if (!stored) return fail(stored.error().text());
  if (!*stored) return repos::RunHooksSettings{};
  auto parsed = repos::parse_run_hooks_settings(**stored);
  if (!parsed) return fail(parsed.error());
  return std::move(*parsed);
}

// Releases what the run leaves under its id when the sequence ends, in the
// reverse order of registration: side-car record last.
struct TaskKeysGuard {
  std::string run_id;
  ~TaskKeysGuard() { runs::release_task_keys(run_id); }
};

struct RunRegistrations {
  explicit RunRegistrations(const RunParams& run)
      : sidecar(run.run_id), task_keys{run.run_id}, job(run.run_id), data_root(run.paths.memory_dir, run.run_id),
        running(run.run_id, run.session_id) {}

  RunSidecarGuard sidecar;
  TaskKeysGuard task_keys;
  JobRegistryGuard job;
  DataRootActivityGuard data_root;
  agent_runtime::RunningRunHold running;
};

// Whether an ordinary exit continues the run: the follow-up to store, or the ending.
struct Continuation {
  bool go_on = false;
  std::optional<std::string> resume_text;  // an unflagged follow-up's text
};

std::variant<Continuation, RunWorkerOutcome> after_ordinary_exit(const RunParams& run, bool finished) {
  auto follow = run.cells->idle_follow_up.take();
  if (finished) return RunWorkerOutcome::succeeded({});
  if (follow && follow->mode != 0) return Continuation{true, std::nullopt};
  if (follow && follow->text && !follow->text->empty()) return Continuation{true, follow->text};
  return RunWorkerOutcome::failed("invariant_violation",
                                  "run loop requested continuation without a usable idle follow-up");
}

std::shared_ptr<llm::LlmClient> run_llm_client(const RunMainServices& services) {
  if (services.llm_client) return services.llm_client();
  return llm::build_llm_http_client();
}

boost::asio::any_io_executor blocking_pool() {
  if (auto* runtime = util::Runtime::current()) return runtime->blocking_executor();
  return util::task_runtime_handle().blocking_executor();
}

class RunMainBody final : public runs::RunBody {
 public:
  explicit RunMainBody(std::shared_ptr<RunMainServices> services) : services_(std::move(services)) {}
  boost::asio::awaitable<RunTerminalOutcome> run(std::shared_ptr<const RunParams> params) override {
    auto scoped = run_scope(std::move(params), services_);
    co_return co_await std::move(scoped);
  }
  bool writes_run_ledger() const noexcept override { return true; }

 private:
  std::shared_ptr<RunMainServices> services_;
};

}  // namespace run_main_detail

using namespace run_main_detail;

boost::asio::awaitable<RunTerminalOutcome> run_main(std::shared_ptr<const RunParams> params,
                                                    std::shared_ptr<RunMainServices> services) {
  const RunParams& run = *params;
  // B.1/B.2 Registrations held for the whole run.
  RunRegistrations registrations(run);
  register_data_root_activity(run.paths.memory_dir, run.run_id, run.session_id);
  // B.4 Hooks.
  auto hook_config = load_hook_config(run);
  auto terminal = std::make_shared<TerminalServices>(*services->terminal);
  terminal->hooks = services->hooks;
  terminal->hook_config = hook_config;
  if (services->ledger_pause) terminal->ledger_pause = services->ledger_pause;
  // B.5 Telemetry context.
  record_run_telemetry_context(run);
  // B.6 Row and start journal entry.
  if (run.features.ledger_on() && agent_run::persist_run_started(run, services->ledger_pause)) {
    journal_run_environment(run);
  }
  // B.7 run_started.
  if (run.sink) run.sink->emit(agent_runtime::RunStartedEvent{run.run_id, run.session_id});
  // B.8 The RunStarted hook.
  send_run_hook(*terminal, RunHookEvent{"RunStarted", run.run_id, run.session_id, std::nullopt, std::nullopt, std::nullopt});
  // B.9 The lifecycle registry and run/created.
  {
    auto created = agent_loop::poll_lifecycle_hook_point(ensure_lifecycle_registry(run), LifecycleHookPoint::run_created);
    co_await std::move(created);
  }
  auto loop_services = std::make_shared<LoopSetupServices>(services->loop);

  // The run's plugin MCP sessions outlive its passes and close once it ends,
  // in the background if this task is dropped before the awaited close below.
  PluginMcpCloseGuard plugin_mcp_close([cells = run.cells] { return cells->plugin_catalogue.get(); });

  // D. Loop passes.
  std::optional<RunWorkerOutcome> ended;
  while (!ended) {
    run.cells->collections.set({});
    if (run.cancel.is_cancelled()) {
      ended = RunWorkerOutcome::cancelled(orchestration::CancelReason::user_requested());
      break;
    }
    auto pass = loop_setup(params, loop_services);
    LoopExit exit = co_await std::move(pass);
    if (exit.kind != LoopExit::Kind::ordinary) {
      ended = worker_outcome_from_exit(exit);
      break;
    }
    auto next = after_ordinary_exit(run, exit.finished);
    if (auto* outcome = std::get_if<RunWorkerOutcome>(&next)) {
      ended = std::move(*outcome);
      break;
    }
    const auto& continuation = std::get<Continuation>(next);
    if (auto registry = run.cells->lifecycle.get()) {
      auto idle = agent_loop::poll_lifecycle_hook_point(registry, LifecycleHookPoint::run_idle);
      co_await std::move(idle);
    }
    if (continuation.resume_text) {
      if (auto conn = db::open_db_connection(run.paths.db_path.string())) {
        (void)agent_run::persist_resume_message(*conn, run, *continuation.resume_text, "goal_resume");
      }
      run.cells->continuations.with([](std::uint8_t& n) {
        if (n < 255) ++n;
      });
    }
  }
  // The passes' working memory (history copies, request texts) was freed on
  // whichever thread the run was on, into the heaps of every thread it ran on:
  // each hands its part back now rather than the run ending with it resident.
  // Asked before the plugin servers close, so the threads answer meanwhile.
  if (auto* runtime = util::Runtime::current()) runtime->return_freed_memory();
  {
    auto closing = close_run_plugin_mcp(run.cells->plugin_catalogue.get());
    co_await std::move(closing);
  }
  auto finishing = finish_run(params, std::move(*ended), terminal);
  RunTerminalOutcome outcome = co_await std::move(finishing);
  clear_run_telemetry_context(run.run_id);
  co_return outcome;
}

boost::asio::awaitable<RunTerminalOutcome> run_scope(std::shared_ptr<const RunParams> params,
                                                     std::shared_ptr<RunMainServices> services) {
  const RunParams& run = *params;
  std::shared_ptr<llm::LlmClient> client = run_llm_client(*services);
  llm::UsageLedgerHandle ledger;
  if (llm::usage_ledger_enabled()) {
    auto opened = llm::open_run_ledger(run.paths.data_dir / "diagnostics", run.run_id);
    if (opened) {
      ledger = std::move(*opened);
      client = std::make_shared<llm::UsageLedgerClient>(client, ledger);
    } else {
      util::logger("hadrel_lib::agent::run::params")
          ->warn("[tolvane-llm] usage ledger unavailable: {}", llm::io_error_kind_name(opened.error()));
    }
  }
  auto with_client = std::make_shared<RunMainServices>(*services);
  with_client->loop.model_client = std::make_shared<agent_core::BlockingPoolModelClient>(client, blocking_pool());
  with_client->loop.notifier = agent_run::make_interaction_notifier(run.core, run.source, services->channel_outbound);
  auto running = run_main(params, with_client);
  RunTerminalOutcome outcome = co_await std::move(running);
  if (ledger) llm::finish_usage_ledger(*ledger);
  co_return outcome;
}

std::shared_ptr<runs::RunBody> make_run_body(std::shared_ptr<RunMainServices> services) {
  return std::make_shared<RunMainBody>(std::move(services));
}

}  // namespace hadrel::app::agent_setup
#pragma GCC diagnostic pop
