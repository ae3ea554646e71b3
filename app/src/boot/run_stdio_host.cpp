#include <hadrel_lib/boot/run_stdio_host.hpp>

#include <cstdlib>
#include <functional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <device_agent/serve_loop.hpp>
#include <hadrel_core/storage_bootstrap.hpp>
#include <hadrel_db/db_bridge.hpp>
#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_db/schema_im_channel_store.hpp>
#include <hadrel_device/proxy_setting.hpp>
#include <hadrel_lib/boot/orphan_run_sweep.hpp>
#include <hadrel_lib/boot/resource_dir.hpp>
#include <hadrel_lib/boot/stale_job_files.hpp>
#include <hadrel_lib/boot/system_tasks.hpp>
#include <hadrel_lib/agent/loop/turn_loop_port.hpp>
#include <hadrel_lib/agent/titler/session_titler.hpp>
#include <hadrel_lib/agent/setup/model_resolution.hpp>
#include <hadrel_lib/agent/setup/run_main.hpp>
#include <hadrel_lib/agent/tools/run_tool_set.hpp>
#include <hadrel_lib/host/agent_backend.hpp>
#include <hadrel_lib/host/rpc_run_host.hpp>
#include <hadrel_lib/host/credential_secret_store.hpp>
#include <hadrel_repos/settings_document.hpp>
#include <hadrel_repos/system_settings_document.hpp>
#include <hadrel_lib/host/host_events.hpp>
#include <hadrel_lib/logging/core_log.hpp>
#include <hadrel_lib/provision/runtime_roots.hpp>
#include <hadrel_lib/run/run_event_publisher.hpp>
#include <hadrel_lib/tools/jobs/job_registry.hpp>
#include <hadrel_lib/tools/shell/written_files_store.hpp>
#include <hadrel_orchestration/run_manager/manager.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/host_paths.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/stderr_line.hpp>

namespace hadrel::app {
// Named rather than anonymous: coroutine frames hold these types, and unity
// builds would otherwise give the frames internal-linkage members.
namespace boot_detail {

namespace fs = std::filesystem;

// What the boot stages hand on to each other, to serving and to shutdown.
struct BootContext {
  boost::asio::any_io_executor executor;
  hadrel::util::HostPaths paths;
  bool resource_dir_found = false;
  std::vector<fs::path> resource_candidates;
  std::shared_ptr<core::CoreState> core;
  bool dropped_knowledge_keys = false;
  std::shared_ptr<device_agent::HostEventBus> events;
  StdioRunEventChain run_events;
  std::shared_ptr<AgentBackend> backend;
  std::shared_ptr<orchestration::RunManager> run_manager;
};

using StageResult = std::expected<void, std::string>;

// One row of the boot. Only a fatal stage may end the boot; the others log and go on.
struct BootStage {
  std::string_view name;
  std::function<StageResult(BootContext&)> run;
  bool fatal = false;
};

// A row whose service is not part of this build: it says so and starts nothing.
BootStage not_in_build(std::string_view name) {
  return BootStage{name, [name](BootContext&) -> StageResult {
                     util::logger("tolvane::lifecycle")->debug("boot stage {} skipped: not available in this build", name);
                     return {};
                   }};
}

boost::asio::awaitable<void> announce_missing_resource_dir(std::vector<fs::path> tried) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(2));
  co_await timer.async_wait(boost::asio::use_awaitable);
  nlohmann::json paths = nlohmann::json::array();
  for (const auto& p : tried) paths.push_back(p.string());
  publish_host_event("resource-dir-missing",
                     nlohmann::json{{"tried", std::move(paths)},
                                    {"hint", "设置 HADREL_RESOURCE_DIR 指向含 builtin-skills/ 的资源目录，否则 list_skills 为空"}});
}

StageResult product_bootstrap(BootContext& ctx) {
  // Every open of the main store from here on drops the cloud-sync capture.
  db::set_sync_outbox_triggers_enabled(false);
  db::register_main_store_schema_extension(db::migrate_im_channel_schema);
  core::StorageBootstrapOptions options;
  options.paths = ctx.paths;
  options.settings_cleanups = core::SettingsCleanups{
      repos::migrate_system_knowledge_keys,
      [](db::DbConnection& conn) -> db::DbStatus {
        if (auto done = repos::migrate_system_sandbox_profile(conn); !done) return std::unexpected(done.error());
        return {};
      },
      [](db::DbConnection& conn) -> db::DbStatus {
        if (auto done = repos::migrate_korrin_endpoint(conn); !done) return std::unexpected(done.error());
        return {};
      }};
  auto booted = core::bootstrap_core_storage(std::move(options));
  if (!booted) {
    const std::string error = booted.error().text();
    util::logger("tolvane::lifecycle")->error("product bootstrap failed stage=bootstrap error={}", error);
    return std::unexpected(error);
  }
  ctx.core = std::move(booted->core);
  ctx.dropped_knowledge_keys = booted->dropped_knowledge_keys;
  shell_tool::install_session_hooks(ctx.core);
  return {};
}

// The marketplace settings and the observability sink it feeds are not part
// of this build; the load still shows an unreadable settings table early.
StageResult load_settings(BootContext& ctx) {
  CredentialSecretStore secrets;
  auto lock = core::core_db_lock(*ctx.core);
  auto document = repos::load_settings_document(lock.connection(), ctx.paths.workspace_dir.string(), secrets);
  if (!document) {
    const std::string error = document.error().text();
    util::logger("tolvane::lifecycle")->warn("load settings for zumira skipped error={}", error);
    util::write_stderr_line(fmt::format("[tolvane-core] load settings for zumira skipped: {}", error));
    return {};
  }
  // Model calls and provider tests route through the proxy the settings name.
  device::set_proxy_setting({document->system.proxy_mode, document->system.proxy_url});
  return {};
}

// Sub-agent runs of a previous process cannot be resumed. The core's own
// connection serves: another one would parse the whole schema again.
StageResult mark_subagent_runs_lost(BootContext& ctx) {
  auto lock = core::core_db_lock(*ctx.core);
  const std::int64_t now = util::now_unix_ms();
  (void)lock.connection().execute_with(
      "UPDATE subagent_runs SET status='lost', error='process_restarted', finished_at=?, updated_at=? "
      "WHERE status IN ('running','queued')",
      now, now);
  return {};
}

// The process's admission controller and one run manager over the main store.
StageResult create_run_manager(BootContext& ctx) {
  const std::string db_path = ctx.paths.db_path.string();
  ctx.run_manager = std::make_shared<orchestration::RunManager>(orchestration::RunManagerConfig{
      orchestration::RunAdmissionController::process_controller(), "db:" + db_path,
      std::make_shared<orchestration::DbRunLifecycleStore>(db_path), nullptr, 20});
  return {};
}

// The built-in tool set of a run, from the settings as they are now; loop
// setup applies the filters after the Korrin probe.
agent_tools::RunToolSet run_builtin_tools(const agent_run::RunParams& run) {
  agent_tools::RunToolSetInput input;
  input.run_id = run.run_id;
  input.session_id = run.session_id;
  input.source = run.source;
  input.provider_id = run.provider_id.value_or("");
  input.model_id = run.model.value_or("");
  input.context_window = run.context_window;
  if (run.core) {
    input.store = run.core->connection;
    CredentialSecretStore secrets;
    auto lock = core::core_db_lock(*run.core);
    auto document = repos::load_settings_document(lock.connection(), run.core->paths.workspace_dir.string(), secrets);
    if (document) input.settings = std::move(*document);
  }
  return agent_tools::build_run_tool_set(input);
}

// agent.run's road: the run start with model resolution and the run body,
// whose loop setup drives the turn loop, with events through the stdio chain.
std::shared_ptr<RpcRunHost> build_rpc_run_host(BootContext& ctx) {
  auto services = std::make_shared<runs::RunStartServices>();
  services->models = agent_setup::make_run_model_resolver(ctx.core, std::make_shared<CredentialSecretStore>());
  auto main_services = std::make_shared<agent_setup::RunMainServices>();
  main_services->loop.builtin_tools = run_builtin_tools;
  main_services->loop.driver = agent_loop::make_turn_loop_driver();
  if (auto supervisor = ctx.run_manager->task_supervisor()) main_services->loop.task_spawner = *supervisor;
  main_services->loop.titler_gateway = agent_titler::product_titler_gateway();
  services->body = agent_setup::make_run_body(std::move(main_services));
  return make_rpc_run_host(
      RpcRunHostParts{ctx.core, ctx.run_manager, ctx.run_events.sink, ctx.run_events.admitted_runs, std::move(services)});
}

// The boot in its fixed order. Services of later subsystems replace their
// not_in_build rows here.
const std::vector<BootStage>& boot_stages() {
  static const std::vector<BootStage> stages = {
      not_in_build("office-gateway-port"),
      {"logging",
       [](BootContext&) -> StageResult {
         if (auto logged = init_logging("stdio"); !logged) {
           util::write_stderr_line(fmt::format("[tolvane] file logging unavailable: {}", logged.error().display()));
         }
         return {};
       }},
      {"paths",
       [](BootContext& ctx) -> StageResult {
         ctx.paths = util::resolve_startup_paths();
         (void)util::ensure_data_dirs(ctx.paths);  // reported by the logging stage
         return {};
       }},
      {"resource-dir",
       [](BootContext& ctx) -> StageResult {
         (void)resolve_resource_dir();
         ctx.resource_dir_found = builtin_runtime_root().has_value();
         if (!ctx.resource_dir_found) ctx.resource_candidates = resource_dir_candidates();
         return {};
       }},
      {"product-bootstrap", product_bootstrap, /*fatal=*/true},
      not_in_build("managed-runtimes"),
      not_in_build("provisioning-runner"),
      {"obsolete-knowledge-keys",
       [](BootContext& ctx) -> StageResult {
         if (ctx.dropped_knowledge_keys) {
           util::logger("tolvane::lifecycle")->info("dropped obsolete local knowledge settings keys");
           util::write_stderr_line("[tolvane-core] dropped obsolete local knowledge settings keys");
         }
         return {};
       }},
      not_in_build("session-job-cleanup-hook"),
      {"stale-job-files",
       [](BootContext& ctx) -> StageResult {
         remove_stale_job_pid_files(ctx.paths.memory_dir / "sessions");
         return {};
       }},
      not_in_build("skills-catalogue"),
      // The runtime root is registered once, by the managed-runtimes row: a
      // second registration would start a second provisioning thread.
      not_in_build("plugin-mcp-sandbox"),
      {"orphan-run-sweep",
       [](BootContext& ctx) -> StageResult {
         sweep_orphan_runs(*ctx.core, orphan_run_stale_ms(), interrupted_run_recovery_from_env());
         return {};
       }},
      {"settings", load_settings},
      not_in_build("marketplace-auto-sync"),
      {"run-manager", create_run_manager},
      not_in_build("core-host-state"),
      not_in_build("plugin-service"),
      not_in_build("host-app-state"),
      not_in_build("knowledge-workspace-host"),
      not_in_build("memory-host"),
      {"system-tasks",
       [](BootContext& ctx) -> StageResult {
         auto lock = core::core_db_lock(*ctx.core);
         reconcile_system_tasks(lock.connection());
         return {};
       }},
      not_in_build("headless-scheduler"),
      not_in_build("host-token-slot"),
      {"subagent-runs-lost", mark_subagent_runs_lost},
      {"agent-backend",
       [](BootContext& ctx) -> StageResult {
         ctx.events = install_host_event_bus(std::make_shared<device_agent::HostEventBus>(device_agent::kHostEventCapacity));
         // No observability sink runs in this build: the publisher is the chain's only consumer.
         ctx.run_events = build_stdio_run_event_chain(ctx.events, nullptr);
         ctx.backend = std::make_shared<AgentBackend>(AgentBackendConfig{
             ctx.paths.data_dir.string(), std::nullopt, std::nullopt, ctx.core, build_rpc_run_host(ctx)});
         return {};
       }},
      not_in_build("channel-host"),
      {"resource-dir-notice",
       [](BootContext& ctx) -> StageResult {
         if (!ctx.resource_dir_found) {
           boost::asio::co_spawn(ctx.executor, announce_missing_resource_dir(ctx.resource_candidates), boost::asio::detached);
         }
         return {};
       }},
      not_in_build("skills-warm-up"),
      not_in_build("mcp-auto-start"),
  };
  return stages;
}

// One step of the shutdown, run after serving has ended whatever its result.
struct ShutdownStep {
  std::string_view name;
  std::function<void(BootContext&)> run;
  // A step that waits on the runtime instead (runs when set).
  std::function<boost::asio::awaitable<void>(BootContext&)> run_async = {};
};

ShutdownStep shutdown_not_in_build(std::string_view name) {
  return ShutdownStep{name, [](BootContext&) {}};
}

constexpr std::chrono::seconds kRunManagerShutdownGrace{10};

// The run manager settles its runs and shuts its task supervisor down.
boost::asio::awaitable<void> shut_down_run_manager(BootContext& ctx) {
  if (!ctx.run_manager) co_return;
  auto stopping = ctx.run_manager->shutdown(kRunManagerShutdownGrace);
  const util::ShutdownReport report = co_await std::move(stopping);
  util::logger("tolvane::lifecycle")
      ->info("run manager shutdown graceful={} accepted={} completed={} cancelled={} failed={} panicked={} timed_out={}",
             report.graceful, report.accepted, report.completed, report.cancelled, report.failed, report.panicked,
             report.timed_out);
}

constexpr std::chrono::seconds kBackgroundJobStopGrace{5};

// Every background job's process group is killed; its watcher reaps it.
void stop_background_jobs(BootContext&) {
  const std::size_t stopped = jobs::JobRegistry::instance().stop_all(kBackgroundJobStopGrace);
  if (stopped > 0) util::logger("tolvane::jobs")->info("stopped {} background jobs at shutdown", stopped);
}

// The shutdown in its fixed order.
const std::vector<ShutdownStep>& shutdown_steps() {
  static const std::vector<ShutdownStep> steps = {
      shutdown_not_in_build("mcp-auto-start"),
      shutdown_not_in_build("mcp-servers"),
      shutdown_not_in_build("headless-scheduler"),
      shutdown_not_in_build("channel-hosts"),
      {"run-manager", {}, shut_down_run_manager},
      {"background-jobs", stop_background_jobs},
      shutdown_not_in_build("memory-cores"),
      shutdown_not_in_build("computer-use"),
      shutdown_not_in_build("observability"),
      {"release", [](BootContext&) { shutdown_host_event_bus(); }},
  };
  return steps;
}

// Serving, then the shutdown steps, which run whatever serving returned.
boost::asio::awaitable<HostResult> serve_then_shut_down(BootContext& ctx, device_agent::ServeOptions options) {
  auto serve = device_agent::run_stdio_serve(kCoreVersion, ctx.backend, *ctx.events, std::move(options));
  auto served = co_await std::move(serve);
  for (const auto& step : shutdown_steps()) {
    if (step.run_async) {
      auto stepping = step.run_async(ctx);
      co_await std::move(stepping);
    } else {
      step.run(ctx);
    }
  }
  co_return served;
}

}  // namespace boot_detail

boost::asio::awaitable<HostResult> run_stdio_host() {
  using namespace boot_detail;
  BootContext ctx;
  ctx.executor = co_await boost::asio::this_coro::executor;
  // The stages run in order where they may block, all in one hand-off:
  // every hand-off is a wake-up of another thread, which a busy machine may
  // take milliseconds to schedule.
  auto booted = db::run_db_call([&]() -> StageResult {
    for (const auto& stage : boot_stages()) {
      auto done = stage.run(ctx);
      if (!done && stage.fatal) return done;
    }
    return {};
  });
  if (!booted) co_return std::unexpected(device_agent::IoError{device_agent::IoKind::Other, booted.error()});

  const auto token = device_agent::read_host_token_config();
  if (token.required && !token.token) {
    util::write_stderr_line(
        "[tolvane-core] HADREL_REQUIRE_HOST_TOKEN is set but HADREL_STDIO_TOKEN is empty; refusing to start");
    std::_Exit(2);  // at once: nothing is served, so there is nothing to shut down
  }
  device_agent::ServeOptions options;
  options.host_token = token.token;
  // Named, not a temporary in the co_await operand: g++ 12 may destroy such temporaries twice.
  auto serve = serve_then_shut_down(ctx, std::move(options));
  co_return co_await std::move(serve);
}

}  // namespace hadrel::app
