// The finish delivery step of a successful `finish`: the run's delivery
// candidates are sampled and registered, and the files taken become the
// run's delivered paths and stored artifacts. Runs on the run's task.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace hadrel::app::agent_run {
struct RegularTaskState;
}

namespace hadrel::app::agent_delivery {

// How many candidates were added (0 without a delivery state), or the failure
// message of the code "DELIVERY_UNVERIFIED" ("无法安全登记交付候选：...").
boost::asio::awaitable<std::expected<std::size_t, std::string>> finish_delivery_step(
    const agent_run::RegularTaskState& task);

// The step bound to a run's task state, as the finishing sequence calls it; the state must outlive it.
std::function<boost::asio::awaitable<std::expected<std::size_t, std::string>>()> finish_delivery_for(
    const agent_run::RegularTaskState& task);

}  // namespace hadrel::app::agent_delivery
