#include <hadrel_lib/agent/delivery/delivery_services.hpp>

#include <hadrel_core/core_state.hpp>
#include <hadrel_extensions/candidate_sampling.hpp>
#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_lib/agent/run/run_task_state.hpp>
#include <hadrel_tools_core/types/delivery_candidates.hpp>
#include <hadrel_lib/agent/delivery/delivery_file_checks.hpp>
#include <hadrel_tools_core/artifacts/write_root_scan.hpp>
#include <hadrel_types/artifact_class.hpp>
#include <hadrel_util/text.hpp>

// g++ 12 reports the coroutine frame's class-specific new/delete pair as a mismatch; it is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_delivery {
namespace delivery_services_detail {

RequiredCheckInput required_input(const DeliveryRun& run) {
  RequiredCheckInput input;
  input.session_id = run.target.session_id;
  input.run_id = run.target.run_id;
  input.workspace_root = run.context.work_dir;
  if (!run.ledger) return input;
  input.snapshots =
      run.ledger->with_ledger([](const tools_core::DeliveryLedger& l, const auto&) { return l.current_snapshots(); });
  input.pre_run_digests = pre_run_digests(run.ledger->baseline().get());
  return input;
}

// verify_required_deliveries over the run's store, under the connection's lock.
std::expected<void, DeliveryFailure> verify_required_now(const DeliveryRun& run,
                                                         const std::vector<RequiredDelivery>& required) {
  if (!run.store) return std::unexpected(DeliveryMessage{"Unable to read the artifact ledger: no store"});
  const RequiredCheckInput input = required_input(run);
  core::CoreDbLock lock(*run.store);
  return verify_required_deliveries(lock.connection(), input, required);
}

// What the end-of-turn check waits for, kept outside the coroutine frame.
struct CheckWork {
  DeliveryRun run;
  std::vector<RequiredDelivery> required;
  std::expected<std::size_t, agent_loop::LoopFailure> registered = 0;
  std::expected<void, DeliveryFailure> committed;
};

}  // namespace delivery_services_detail

DeliveryRun delivery_run_of(const agent_run::RegularTaskState& task) {
  DeliveryRun run;
  run.ledger = task.base_context.delivery_candidates;
  run.state = task.delivery;
  run.context = task.base_context;
  if (run.context.work_dir.empty()) run.context.work_dir = task.run.work_dir;
  run.roots.workspace = run.context.work_dir;
  if (task.delivery) run.roots.app_data = task.delivery->app_data_dir;
  run.roots.home = util::env_var("HOME").value_or("");
  run.store = task.store;
  run.sink = task.events;
  run.target.session_id = task.run.session_id;
  run.target.run_id = task.run.run_id;
  if (task.delivery) run.target.snapshot_root = task.delivery->snapshot_root;
  return run;
}

std::vector<RequiredDelivery> required_deliveries_of(const std::vector<std::string>& texts) {
  std::vector<RequiredDelivery> out;
  for (const auto& text : texts) {
    RequiredDelivery required;
    if (text.find_first_of("./\\") == std::string::npos) {
      required.extension = util::ascii_lower(text);
    } else {
      required.extension = delivered_extension(text);
      required.target = text;
    }
    if (!required.extension.empty()) out.push_back(std::move(required));
  }
  return out;
}

boost::asio::awaitable<agent_loop::DeliveryCheck> check_deliveries(agent_loop::LoopState& state) {
  using namespace delivery_services_detail;
  using agent_loop::DeliveryFinding;
  if (!state.task) co_return std::optional<DeliveryFinding>{};
  auto w = std::make_unique<CheckWork>();
  w->run = delivery_run_of(*state.task);
  w->required = required_deliveries_of(state.required_deliveries);
  // A run without an artifact store has nowhere to fix its deliveries.
  if (!w->run.state || w->run.target.snapshot_root.empty()) {
    if (w->required.empty()) co_return std::optional<DeliveryFinding>{};
    co_return std::unexpected(agent_loop::not_available("delivery verification"));
  }

  auto candidates = read_delivery_candidates(w->run.ledger.get());
  if (!candidates) co_return std::unexpected(std::move(candidates.error()));
  if (candidates->up_to_date) {
    if (w->required.empty()) co_return std::optional<DeliveryFinding>{};
    if (auto verified = verify_required_now(w->run, w->required); !verified) {
      co_return std::optional<DeliveryFinding>{DeliveryFinding{delivery_failure_to_run_error(verified.error())}};
    }
    co_return std::optional<DeliveryFinding>{};
  }

  {
    auto registering = register_delivery_candidates(w->run, std::string());
    auto into = agent_loop::await_into(std::move(registering), w->registered);
    co_await std::move(into);
  }
  if (!w->registered) co_return std::unexpected(std::move(w->registered.error()));
  candidates = read_delivery_candidates(w->run.ledger.get());
  if (!candidates) co_return std::unexpected(std::move(candidates.error()));
  {
    auto committing = verify_and_commit_deliveries(w->run, std::move(*candidates), w->required);
    auto into = agent_loop::await_into(std::move(committing), w->committed);
    co_await std::move(into);
  }
  if (w->committed) co_return std::optional<DeliveryFinding>{};
  agent_loop::LoopFailure failure = delivery_failure_to_run_error(w->committed.error());
  if (std::holds_alternative<DeliveryIncomplete>(w->committed.error())) {
    co_return std::optional<DeliveryFinding>{DeliveryFinding{std::move(failure)}};
  }
  co_return std::unexpected(std::move(failure));
}

std::expected<void, agent_loop::LoopFailure> verify_requested_kind(agent_loop::LoopState& state,
                                                                   agent_loop::DeliveryKind kind) {
  if (!state.task) return std::unexpected(agent_loop::not_available("delivery verification"));
  RequiredDelivery required;
  required.extension = std::string(agent_loop::delivery_kind_word(kind));
  if (auto verified = delivery_services_detail::verify_required_now(delivery_run_of(*state.task), {required});
      !verified) {
    return std::unexpected(delivery_failure_to_run_error(verified.error()));
  }
  return {};
}

void add_delivery_services(agent_loop::LoopServices& services, tools_core::DeliveryCandidateRegistry* ledger) {
  if (ledger) {
    ledger->with_ledger([](tools_core::DeliveryLedger& l, const auto&) {
      if (!l.sampler) l.sampler = extensions::sample_candidate_contents;
    });
  }
  if (!services.check_deliveries) services.check_deliveries = check_deliveries;
  if (!services.verify_requested_kind) services.verify_requested_kind = verify_requested_kind;
  if (!services.ledger_complete) {
    services.ledger_complete = [](agent_loop::LoopState& state) {
      const auto& ledger = state.task ? state.task->base_context.delivery_candidates : nullptr;
      return ledger && ledger->with_ledger([](const tools_core::DeliveryLedger& l, const auto&) { return l.complete(); });
    };
  }
  if (!services.required_kinds) {
    services.required_kinds = [](agent_loop::LoopState& state) {
      std::set<agent_loop::DeliveryKind> kinds;
      const auto& ledger = state.task ? state.task->base_context.delivery_candidates : nullptr;
      if (!ledger) return kinds;
      ledger->with_ledger([&kinds](const tools_core::DeliveryLedger& l, const auto&) {
        for (const auto k : l.required_kinds) {
          if (k <= 3) kinds.insert(static_cast<agent_loop::DeliveryKind>(k));
        }
      });
      return kinds;
    };
  }
}

boost::asio::awaitable<void> flush_run_artifacts(const agent_run::RegularTaskState& task) {
  if (!task.delivery || !task.store || task.delivery->pending_artifacts.snapshot().empty()) co_return;
  auto flushing = flush_pending(delivery_run_of(task));
  co_await std::move(flushing);
}

}  // namespace hadrel::app::agent_delivery
#pragma GCC diagnostic pop
