// Where sampling picks up a run's Korrin advice before each request: the
// finished decision is collected into the store (and journalled once), and the
// suggestion texts of a decision that is not in shadow mode join the request's
// notes. The tier route is the model phases' to apply. Runs on the run's task.
#pragma once

#include <hadrel_lib/agent/korrin/decision_record.hpp>

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace hadrel::app::agent_loop {
struct LoopState;
}

namespace hadrel::app::agent_korrin {

// The record's suggestion texts for this request: none in shadow mode; a tool
// suggestion only while the tool is still usable by the run.
std::vector<std::string> decision_suggestion_notes(const DecisionRecord& record, std::string_view profile,
                                                   const std::vector<std::string>& tool_names);

boost::asio::awaitable<void> pick_up_decision_advice(agent_loop::LoopState& state);

}  // namespace hadrel::app::agent_korrin
