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
#include <hadrel_lib/boot/resource_dir.hpp>
#include <hadrel_lib/host/agent_backend.hpp>
#include <hadrel_lib/host/host_events.hpp>
#include <hadrel_lib/logging/core_log.hpp>
#include <hadrel_lib/provision/runtime_roots.hpp>
#include <hadrel_lib/run/run_event_publisher.hpp>
#include <hadrel_util/host_paths.hpp>
#include <hadrel_util/stderr_line.hpp>

namespace hadrel::app {
// Named rather than anonymous: coroutine frames hold these types, and unity
// builds would otherwise give the frames internal-linkage members.
namespace boot_detail {

namespace fs = std::filesystem;

// What the boot stages hand on to each other and to serving.
struct BootContext {
  boost::asio::any_io_executor executor;
  hadrel::util::HostPaths paths;
  bool resource_dir_found = false;
  std::vector<fs::path> resource_candidates;
  std::shared_ptr<device_agent::HostEventBus> events;
  std::shared_ptr<RunEventPublisher> run_events;
  std::shared_ptr<AgentBackend> backend;
};

// One row of the boot. Only a fatal stage may end the boot; the others log and go on.
struct BootStage {
  std::string_view name;
  std::function<std::expected<void, std::string>(BootContext&)> run;
  bool fatal = false;
};

boost::asio::awaitable<void> announce_missing_resource_dir(std::vector<fs::path> tried) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(2));
  co_await timer.async_wait(boost::asio::use_awaitable);
  nlohmann::json paths = nlohmann::json::array();
  for (const auto& p : tried) paths.push_back(p.string());
  publish_host_event("resource-dir-missing",
                     nlohmann::json{{"tried", std::move(paths)},
                                    {"hint", "设置 HADREL_RESOURCE_DIR 指向含 builtin-skills/ 的资源目录，否则 list_skills 为空"}});
}

// The boot in its fixed order. Services of later subsystems slot in as rows here.
const std::vector<BootStage>& boot_stages() {
  static const std::vector<BootStage> stages = {
      {"logging",
       [](BootContext&) -> std::expected<void, std::string> {
         if (auto logged = init_logging("stdio"); !logged) {
           hadrel::util::write_stderr_line(fmt::format("[tolvane] file logging unavailable: {}", logged.error().display()));
         }
         return {};
       }},
      {"paths",
       [](BootContext& ctx) -> std::expected<void, std::string> {
         ctx.paths = hadrel::util::resolve_startup_paths();
         (void)hadrel::util::ensure_data_dirs(ctx.paths);  // reported by the logging stage
         return {};
       }},
      {"resource-dir",
       [](BootContext& ctx) -> std::expected<void, std::string> {
         (void)resolve_resource_dir();
         ctx.resource_dir_found = builtin_runtime_root().has_value();
         if (!ctx.resource_dir_found) ctx.resource_candidates = resource_dir_candidates();
         return {};
       }},
      {"agent-backend",
       [](BootContext& ctx) -> std::expected<void, std::string> {
         ctx.events = install_host_event_bus(std::make_shared<device_agent::HostEventBus>(device_agent::kHostEventCapacity));
         ctx.run_events = std::make_shared<RunEventPublisher>(ctx.events);
         ctx.backend = std::make_shared<AgentBackend>(AgentBackendConfig{ctx.paths.data_dir.string(), std::nullopt, std::nullopt});
         return {};
       }},
      {"resource-dir-notice",
       [](BootContext& ctx) -> std::expected<void, std::string> {
         if (!ctx.resource_dir_found) {
           boost::asio::co_spawn(ctx.executor, announce_missing_resource_dir(ctx.resource_candidates), boost::asio::detached);
         }
         return {};
       }},
  };
  return stages;
}

// Stops what the boot started, in order, after serving has ended.
void run_shutdown_sequence() { shutdown_host_event_bus(); }

}  // namespace boot_detail
using namespace boot_detail;

boost::asio::awaitable<HostResult> run_stdio_host() {
  BootContext ctx;
  ctx.executor = co_await boost::asio::this_coro::executor;
  for (const auto& stage : boot_stages()) {
    if (auto done = stage.run(ctx); !done && stage.fatal) {
      co_return std::unexpected(device_agent::IoError{device_agent::IoKind::Other, done.error()});
    }
  }

  const auto token = device_agent::read_host_token_config();
  if (token.required && !token.token) {
    hadrel::util::write_stderr_line(
        "[tolvane-core] HADREL_REQUIRE_HOST_TOKEN is set but HADREL_STDIO_TOKEN is empty; refusing to start");
    std::_Exit(2);  // at once: nothing is served, so there is nothing to shut down
  }
  device_agent::ServeOptions options;
  options.host_token = token.token;
  // Named, not a temporary in the co_await operand: g++ 12 may destroy such temporaries twice.
  auto serve = device_agent::run_stdio_serve(kCoreVersion, ctx.backend, *ctx.events, std::move(options));
  auto served = co_await std::move(serve);
  run_shutdown_sequence();
  co_return served;
}

}  // namespace hadrel::app
