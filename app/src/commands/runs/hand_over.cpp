// The run hand-over: the end of a run start, from the accepted input to a run
// that belongs to the run manager or to a task of its own.
#include <hadrel_db/db_bridge.hpp>
#include <hadrel_lib/agent/run/persist.hpp>
#include <hadrel_lib/commands/runs/run_side_tasks.hpp>
#include <hadrel_lib/commands/runs/supersede.hpp>
#include <hadrel_repos/channel_run_reply_targets.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/text.hpp>

#include <fmt/format.h>

#include "held_start.hpp"

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::runs::start_detail {

// Named rather than anonymous: coroutine frames hold these types, and unity
// builds would otherwise give the frames internal-linkage members.
namespace hand_over_parts {

constexpr std::string_view kLogTarget = "hadrel_lib::commands::runs";

// The body of a build without the run loop: an honest failure, never a success.
class UnavailableRunBody final : public RunBody {
 public:
  boost::asio::awaitable<orchestration::RunTerminalOutcome> run(std::shared_ptr<const agent_run::RunParams>) override {
    co_return orchestration::RunTerminalOutcome::failed(
        "NOT_AVAILABLE_IN_BUILD", not_available_in_build_text("the agent run loop"));
  }
};

std::shared_ptr<agent_run::RunParams> build_params(const StartRunRequest& r, const HandOverInputs& in,
                                                   const HeldStart& held) {
  auto p = std::make_shared<agent_run::RunParams>();
  p->run_id = r.run_id;
  p->session_id = r.session_id;
  p->source = r.context.source;
  p->source_ref = r.context.source_ref;
  p->mode = r.mode;
  p->input_message_id = in.input_message_id;
  p->client = r.context.client;
  p->input_text = in.input_text;
  p->attachments = r.attachments;
  p->run_hints = r.run_hints;
  p->permission_mode = r.permission_mode;
  p->provider_id = in.model.provider_id;
  p->model = in.model.model_id;
  p->thinking = in.thinking;
  p->context_window = in.model.context_window;
  p->model_context_windows = r.model_context_windows.value_or(std::map<std::string, std::uint64_t>{});
  p->model_details = in.model.details;
  p->auto_disabled_model_ids = r.auto_disabled_model_ids.value_or(std::vector<std::string>{});
  p->profile = in.profile.profile;
  p->features = in.profile.features;
  p->language = r.context.language;
  p->paths = r.core->paths;
  p->core = r.core;
  p->workspace_dir = in.workspace_dir;
  p->tool_suites = agent_run::run_tool_suites(r.context.client);
  const auto living = util::env_var("HADREL_LIVING_LOOP");
  p->living_loop = agent_run::living_loop_mode_from(living ? std::optional<std::string_view>(*living) : std::nullopt);
  p->labels = in.labels;
  p->login_token = in.model.login_token ? in.model.login_token : r.context.login_token;
  p->knowledge_context = r.context.knowledge_context;
  p->browser_context = r.context.browser_context;
  p->scene_context = r.context.scene_context;
  p->entry = agent_run::normalize_run_entry(r.context.entry ? std::optional<std::string_view>(*r.context.entry)
                                                            : std::nullopt);
  p->cancel = held.cancel;
  p->sink = r.event_sink;
  return p;
}

// Everything a started run owns until it ends.
struct OwnedRun {
  std::shared_ptr<RunBody> body;
  std::shared_ptr<const agent_run::RunParams> params;
  std::optional<SessionGuard> session;
  std::optional<TaskKeyRegistration> task_key;
};

// The run's own task on the path without a lane: the ledger rows around the
// body, then the outcome for whoever waits.
boost::asio::awaitable<void> legacy_run_task(std::shared_ptr<OwnedRun> run,
                                             std::optional<orchestration::RunControlMarkerRef> marker,
                                             orchestration::RunCompletionSender done) {
  const auto& params = *run->params;
  const bool own_ledger = params.features.ledger_on() && !run->body->writes_run_ledger();
  if (own_ledger) (void)db::run_db_call([&] { return agent_run::persist_run_started(params); });
  auto running = run->body->run(run->params);
  orchestration::RunTerminalOutcome outcome = co_await std::move(running);
  if (own_ledger) {
    (void)db::run_db_call([&] { return agent_run::record_ledger_terminal(params, outcome); });
  }
  release_task_keys(params.run_id);
  if (marker) orchestration::unregister_run_control_if(params.run_id, *marker);
  done.send(std::move(outcome));
}

}  // namespace hand_over_parts

using namespace hand_over_parts;

boost::asio::awaitable<StartRunOutcome> hand_over_run(StartRunRequest r, HandOverInputs in, HeldStart held) {
  // 1. A channel run's reply target is frozen once.
  if (r.context.channel_reply) {
    auto bound = db::run_db_call([&] {
      auto lock = core::core_db_lock(*r.core);
      return repos::bind_channel_run_reply_target(lock.connection(), r.run_id, *r.context.channel_reply);
    });
    if (!bound) co_return start_failed(fmt::format("冻结频道回复目标失败: {}", bound.error().text()));
  }

  // 2. The run parameters.
  auto params = build_params(r, in, held);
  auto body = r.services.body ? r.services.body : std::make_shared<UnavailableRunBody>();

  // 3. The session's other runs end for this one, unless it queues behind them.
  if (!r.context.queue_behind) {
    std::vector<std::string> live;
    if (r.services.live_runs) live = r.services.live_runs->session_run_ids(r.session_id);
    auto superseding = cancel_superseded_runs(r.core, r.run_manager, std::move(live), r.session_id, r.run_id);
    co_await std::move(superseding);
  }

  auto owned = std::make_shared<OwnedRun>();
  owned->body = body;
  owned->params = params;
  if (held.session) owned->session.emplace(std::move(*held.session));
  if (held.task_key) owned->task_key.emplace(std::move(*held.task_key));

  // 4./5. Profiles with the session lane go through the run manager.
  if (params->features.session_lane) {
    if (!in.input_message_id) {
      record_start_failure(r, in.row_exists, "run_prepare_invariant", "managed run missing input_message_id");
      co_return start_failed("managed run missing input_message_id");
    }
    orchestration::QueuedRun queued;
    queued.spec.run_id = r.run_id;
    queued.spec.session_id = r.session_id;
    queued.spec.input_message_id = in.input_message_id;
    queued.spec.features = params->features;
    queued.spec.queue_behind = r.context.queue_behind;
    queued.spec.mode = orchestration::run_mode_from_text(r.mode).value_or(orchestration::RunMode::execute);
    queued.spec.source = r.context.source;
    queued.cancel = held.cancel;
    queued.marker = held.control ? held.control->marker() : std::nullopt;
    queued.factory = orchestration::make_run_worker_factory(
        [owned, slot = std::make_shared<ManagedWorkerSlot>()](
            orchestration::RunWorkerContext) -> boost::asio::awaitable<orchestration::RunWorkerOutcome> {
          if (!slot->claim()) co_return worker_reused_outcome();
          auto running = owned->body->run(owned->params);
          orchestration::RunTerminalOutcome outcome = co_await std::move(running);
          release_task_keys(owned->params->run_id);
          co_return managed_worker_outcome(outcome);
        });
    emit_event(r, agent_runtime::RunPhaseEvent{r.run_id, "queued", std::nullopt, std::nullopt});
    orchestration::SubmitOptions options{held.permit, params->features.durable_wait};
    auto submitting = r.run_manager.submit_run(std::move(queued), std::move(options));
    orchestration::SubmitResult submitted = co_await std::move(submitting);
    if (!submitted.queued) {
      const std::string text = fmt::format("运行排队失败：{}", submitted.text);
      record_start_failure(r, in.row_exists, "run_enqueue_failed", text);
      co_return start_failed(text);
    }
    // The run manager removes the run's registry entry after its terminal
    // write; the run releases its task keys when it ends.
    if (held.control) held.control->hand_over();
    if (owned->task_key) owned->task_key->hand_over();
    if (r.context.channel_reply) {
      // The chat is answered by the channel side when the run ends; no local waiter.
      co_return StartRunOutcome{StartRunOutcome::Kind::started, r.run_id, std::nullopt};
    }
    // A local run's outcome reaches its waiter through the delivery flush.
    orchestration::RunCompletionReceiver completion = std::move(submitted.completion);
    std::optional<util::TaskSpawner> flush_spawner = r.task_spawner;
    if (!flush_spawner) {
      if (auto supervisor = r.run_manager.task_supervisor()) flush_spawner = *supervisor;
    }
    if (flush_spawner) {
      completion = route_through_delivery_flush(*flush_spawner, r.services.deliveries, r.run_id, std::move(completion));
    }
    co_return StartRunOutcome{StartRunOutcome::Kind::started, r.run_id, std::move(completion)};
  }

  // 6. Otherwise the run gets a task of its own.
  util::TaskSpawner spawner = [&]() -> util::TaskSpawner {
    if (r.task_spawner) return *r.task_spawner;
    auto supervisor = r.run_manager.task_supervisor();
    return supervisor ? *supervisor : util::TaskSpawner::create_on(util::task_runtime_handle().executor());
  }();
  auto channel = orchestration::make_run_completion();
  std::optional<orchestration::RunControlMarkerRef> marker = held.control ? held.control->marker() : std::nullopt;
  auto spawned = spawner.spawn("legacy-run-execution", std::nullopt, std::nullopt, 0,
                               legacy_run_task(owned, marker, std::move(channel.sender)));
  if (!spawned) {
    const std::string text = fmt::format("run task unavailable: {}", util::spawn_error_message(spawned.error()));
    record_start_failure(r, in.row_exists, "run_spawn_failed", text);
    co_return start_failed(text);
  }
  if (held.control) held.control->hand_over();
  if (owned->task_key) owned->task_key->hand_over();
  util::logger(kLogTarget)->debug("run task spawned run_id={} task_id={}", r.run_id, *spawned);
  if (r.context.channel_reply) {
    co_return StartRunOutcome{StartRunOutcome::Kind::started, r.run_id, std::move(channel.receiver)};
  }
  auto forwarded = route_through_delivery_flush(spawner, r.services.deliveries, r.run_id, std::move(channel.receiver));
  co_return StartRunOutcome{StartRunOutcome::Kind::started, r.run_id, std::move(forwarded)};
}

}  // namespace hadrel::app::runs::start_detail
#pragma GCC diagnostic pop
