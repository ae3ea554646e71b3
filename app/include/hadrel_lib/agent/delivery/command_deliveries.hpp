// Command deliveries: the document files a successful `run_command` names
// (arguments, outputs, redirections) are sampled as delivery candidates of
// the run. Paths outside the workspace or reached through a link are left
// out; a sampling failure stops the dispatch after the call's result is
// recorded. Runs on the run's task (REQUIRES external synchronization).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <hadrel_lib/agent/run/tool_outcome_recording.hpp>

namespace hadrel::app::agent_run {
struct RegularTaskState;
}

namespace hadrel::app::agent_delivery {

// The words of a command that name a file of a document kind (docx, xlsx, pptx, pdf families), once each.
std::vector<std::string> command_named_files(std::string_view command);

// Samples the files the call's "command" names; the stop "DELIVERY_UNVERIFIED"
// ("无法安全收敛命令交付候选：" and the error) when sampling fails.
boost::asio::awaitable<std::optional<agent_run::RunStop>> sample_command_deliveries(agent_run::RegularTaskState& state,
                                                                                   const nlohmann::json& arguments);

}  // namespace hadrel::app::agent_delivery
