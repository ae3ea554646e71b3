// The session command group: listing, searching, creating and patching the
// sessions of the local store. Commands whose store operation belongs to a
// subsystem outside this build answer the group's not-available error.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <hadrel_lib/host/product_dispatch/dispatch.hpp>

namespace hadrel::app::product_dispatch {

// `name` is one of the group's names, already trimmed; any other name fails
// with "internal product_dispatch: unhandled <name>". Runs its store work
// synchronously under the core lock and completes at once.
boost::asio::awaitable<CommandResult>
handle_sessions_command(DispatchContext &context, std::string_view name,
                        nlohmann::json args);

} // namespace hadrel::app::product_dispatch
