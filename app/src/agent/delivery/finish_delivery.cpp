#include <hadrel_lib/agent/delivery/finish_delivery.hpp>

#include <memory>

#include <hadrel_lib/agent/delivery/delivery_services.hpp>
#include <hadrel_lib/agent/run/run_task_state.hpp>

// g++ 12 reports the coroutine frame's class-specific new/delete pair as a mismatch; it is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_delivery {
namespace finish_delivery_detail {

struct FinishWork {
  DeliveryRun run;
  std::expected<std::size_t, agent_loop::LoopFailure> registered = 0;
};

}  // namespace finish_delivery_detail

boost::asio::awaitable<std::expected<std::size_t, std::string>> finish_delivery_step(
    const agent_run::RegularTaskState& task) {
  if (!task.delivery) co_return std::size_t{0};
  auto w = std::make_unique<finish_delivery_detail::FinishWork>();
  w->run = delivery_run_of(task);
  {
    // `finish` names no deliverable of its own: only the run's candidates are sampled.
    auto registering = register_delivery_candidates(w->run, std::string());
    auto into = agent_loop::await_into(std::move(registering), w->registered);
    co_await std::move(into);
  }
  if (!w->registered) co_return std::unexpected(std::move(w->registered.error().message));
  co_return *w->registered;
}

std::function<boost::asio::awaitable<std::expected<std::size_t, std::string>>()> finish_delivery_for(
    const agent_run::RegularTaskState& task) {
  return [&task] { return finish_delivery_step(task); };
}

}  // namespace hadrel::app::agent_delivery
#pragma GCC diagnostic pop
