#include <hadrel_lib/host/rpc_run_host.hpp>

#include <hadrel_agent_runtime/run_event_sinks.hpp>
#include <hadrel_lib/commands/runs/run_command_entry.hpp>
#include <hadrel_lib/commands/runs/start_run.hpp>
#include <hadrel_lib/commands/runs/stop_run_cascade.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

// g++ 12 pairs the coroutine frames' class-specific new and delete wrongly in its warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app {
// Named rather than anonymous: coroutine frames hold these types.
namespace rpc_run_host_detail {

runs::StartRunRequest start_request(const RpcRunHostParts& parts, RpcRunStartRequest r) {
  runs::StartRunRequest s{.core = parts.core, .run_manager = *parts.run_manager};
  s.run_id = std::move(r.run_id);
  s.session_id = std::move(r.session_id);
  s.goal = std::move(r.goal);
  s.mode = std::move(r.mode);
  s.context.knowledge_context = std::move(r.options.knowledge_context);
  s.context.browser_context = std::move(r.options.browser_context);
  s.context.scene_context = std::move(r.options.scene_context);
  s.context.entry = std::move(r.options.entry);
  s.context.language = std::move(r.options.language);
  s.context.client = "agent.run";
  s.permission_mode = std::move(r.permission_mode);
  s.model_tier = std::move(r.model_tier);
  s.context_window = r.context_window;
  s.model_selection = std::move(r.options.model_selection);
  s.attachments = std::move(r.options.attachments);
  s.run_hints = std::move(r.options.run_hints);
  s.auto_disabled_model_ids = std::move(r.options.auto_disabled_model_ids);
  s.model_context_windows = std::move(r.options.model_context_windows);
  s.model_thinking_enabled = std::move(r.options.model_thinking_enabled);
  s.enable_thinking = r.options.enable_thinking;
  s.event_sink = parts.sink;
  if (parts.services) s.services = *parts.services;
  return s;
}

// The shell hears a run's events until the run has ended.
boost::asio::awaitable<void> forget_when_done(std::shared_ptr<agent_runtime::AdmittedRunRegistry> admitted,
                                              std::string run_id, orchestration::RunCompletionReceiver completion) {
  (void)co_await completion.wait();
  admitted->remove(run_id);
}

class ProductionRpcRunHost final : public RpcRunHost {
 public:
  explicit ProductionRpcRunHost(RpcRunHostParts parts) : parts_(std::move(parts)) {}

  boost::asio::awaitable<RpcRunStartResult> start(RpcRunStartRequest request) override {
    // The work handoff guard and the owned-run acceptor belong to the work handoff service.
    if (request.work_handoff_context || request.continuation) {
      co_return std::unexpected(runs::not_available_in_build_text("work handoff runs"));
    }
    const std::string run_id = request.run_id;
    if (parts_.admitted) parts_.admitted->admit(run_id);
    auto starting = runs::start_run_command(start_request(parts_, std::move(request)));
    auto started = co_await std::move(starting);
    switch (started.kind) {
      case runs::StartRunOutcome::Kind::failed:
        if (parts_.admitted) parts_.admitted->remove(run_id);
        co_return std::unexpected(std::move(started.text));
      case runs::StartRunOutcome::Kind::already_handled:
        if (parts_.admitted) parts_.admitted->remove(run_id);
        co_return std::optional<std::string>(std::move(started.text));
      case runs::StartRunOutcome::Kind::started:
        break;
    }
    if (parts_.admitted) {
      if (started.completion) {
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              forget_when_done(parts_.admitted, run_id, std::move(*started.completion)),
                              boost::asio::detached);
      } else {
        parts_.admitted->remove(run_id);
      }
    }
    co_return std::optional<std::string>(run_id);
  }

  boost::asio::awaitable<std::expected<void, std::string>> stop(std::string run_id) override {
    auto stopping = runs::stop_run_cascade(parts_.core, *parts_.run_manager, std::move(run_id));
    co_return co_await std::move(stopping);
  }

 private:
  RpcRunHostParts parts_;
};

}  // namespace rpc_run_host_detail

std::shared_ptr<RpcRunHost> make_rpc_run_host(RpcRunHostParts parts) {
  return std::make_shared<rpc_run_host_detail::ProductionRpcRunHost>(std::move(parts));
}

}  // namespace hadrel::app
#pragma GCC diagnostic pop
