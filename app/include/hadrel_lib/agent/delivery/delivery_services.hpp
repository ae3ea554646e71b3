// The delivery steps of a run as the turn loop reaches them: the end-of-turn
// check (read the candidate state; when it changed, register, verify and
// commit the deliveries; else verify only what is required), the requested
// kinds and the ledger's completeness for the goal-idle decision, and the
// flush of the run's pending artifacts when a loop pass ends.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include <hadrel_lib/agent/delivery/delivery_candidates.hpp>
#include <hadrel_lib/agent/delivery/delivery_verification.hpp>
#include <hadrel_lib/agent/loop/loop_state.hpp>

namespace hadrel::app::agent_delivery {

// What the run's task state reaches of its deliveries; empty without a task state.
DeliveryRun delivery_run_of(const agent_run::RegularTaskState& task);

// The loop state's required deliveries: an extension word, or a target path whose extension is required.
std::vector<RequiredDelivery> required_deliveries_of(const std::vector<std::string>& texts);

boost::asio::awaitable<agent_loop::DeliveryCheck> check_deliveries(agent_loop::LoopState& state);
std::expected<void, agent_loop::LoopFailure> verify_requested_kind(agent_loop::LoopState& state,
                                                                   agent_loop::DeliveryKind kind);

// Fills the delivery services a loop leaves empty, and gives the ledger its candidate sampler.
void add_delivery_services(agent_loop::LoopServices& services, tools_core::DeliveryCandidateRegistry* ledger);

// Stores what is still pending of the run's produced files.
boost::asio::awaitable<void> flush_run_artifacts(const agent_run::RegularTaskState& task);

}  // namespace hadrel::app::agent_delivery
