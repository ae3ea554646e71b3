// The single entry behind `command.invoke`: picks the command group that owns
// a name and runs it. Holds no state between calls.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/host/product_dispatch/command_errors.hpp>

namespace hadrel::app::product_dispatch {

// The handles the agent backend lends a call; groups take what they need.
// Each command group adds its services here as it joins the build.
struct DispatchContext {
  std::shared_ptr<core::CoreState> core;  // absent only in tests of groups that need no store
};

// `name` is trimmed here; the caller keeps it alive until the call ends.
boost::asio::awaitable<CommandResult> dispatch_product_command(std::string_view name, nlohmann::json args,
                                                               DispatchContext& context);

// True for the names only the desktop shell can serve.
bool is_desktop_only_command(std::string_view name) noexcept;

}  // namespace hadrel::app::product_dispatch
