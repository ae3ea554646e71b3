// The three layers between the stdio method `command.invoke` and the product
// command dispatcher: the work-handoff scope probe, the mapping of a failure
// text to a JSON-RPC error, and the host wrapper that serves the commands the
// host owns before handing the rest to the dispatcher.
#pragma once

#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <device_agent/rpc_envelope.hpp>
#include <hadrel_lib/host/product_dispatch/dispatch.hpp>

namespace hadrel::app {

// The work-handoff continuation service (scope provider) and the companion
// chat memory are not part of this build, so the owned forms of the handoff
// commands are never taken and nothing is added to the catalogue answers.
boost::asio::awaitable<product_dispatch::CommandResult> dispatch_host_product_command(
    std::string_view command, nlohmann::json args, product_dispatch::DispatchContext& context);

boost::asio::awaitable<std::expected<nlohmann::json, device_agent::RpcError>> invoke_command(
    std::string_view command, nlohmann::json args, product_dispatch::DispatchContext& context);

}  // namespace hadrel::app
