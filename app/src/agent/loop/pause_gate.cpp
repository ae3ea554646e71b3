#include <hadrel_lib/agent/loop/pause_gate.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <hadrel_orchestration/run_manager/run_control.hpp>

namespace hadrel::app::agent_loop {

boost::asio::awaitable<std::expected<void, std::string>> wait_until_run_active(std::string run_id,
                                                                                util::CancellationToken cancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Gate = std::expected<void, std::string>;
  for (;;) {
    if (!orchestration::is_run_registered(run_id)) co_return Gate{std::unexpected("run not active: " + run_id)};
    if (cancel.is_cancelled()) co_return Gate{std::unexpected(std::string("run cancelled"))};
    if (!orchestration::is_run_paused(run_id)) co_return Gate{};
    // Woken by a resume, a stop (which also releases the pause) or the run's own cancellation.
    auto cancelled = cancel.cancelled();
    auto resumed = orchestration::wait_while_paused(run_id);
    auto race = std::move(cancelled) || std::move(resumed);
    co_await std::move(race);
    // Still paused though woken: the control entry's token was cancelled.
    if (!cancel.is_cancelled() && orchestration::is_run_registered(run_id) && orchestration::is_run_paused(run_id)) {
      co_return Gate{std::unexpected(std::string("run cancelled"))};
    }
  }
}

}  // namespace hadrel::app::agent_loop
