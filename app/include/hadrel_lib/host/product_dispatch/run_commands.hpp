// The runs command group: a session's message history, its artifacts and
// uploads, sub-agent runs, original-file backups and the run input queue.
// Starting and steering runs belong to the JSON-RPC methods; the four
// lifecycle names are refused with a pointer to them.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <hadrel_lib/host/product_dispatch/dispatch.hpp>

namespace hadrel::app::product_dispatch {

// `name` is one of the group's 22 names, already trimmed; any other fails with
// "internal product_dispatch: unhandled <name>". Store and file work blocks
// the calling thread; the backup commands need the process runtime and do
// their file work on its blocking pool.
boost::asio::awaitable<CommandResult> handle_runs_command(DispatchContext& context, std::string_view name,
                                                          nlohmann::json args);

}  // namespace hadrel::app::product_dispatch
