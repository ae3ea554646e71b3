#include <hadrel_lib/host/command_invoke.hpp>

#include <string>
#include <utility>

#include <fmt/format.h>

#include <hadrel_lib/host/product_dispatch/command_errors.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app {

namespace command_invoke_detail {

constexpr std::string_view kScopeProbe = "work_handoff_scope_contract";
constexpr std::string_view kClaimExact = "claim_work_handoff_exact";

}  // namespace command_invoke_detail

boost::asio::awaitable<product_dispatch::CommandResult> dispatch_host_product_command(
    std::string_view command, nlohmann::json args, product_dispatch::DispatchContext& context) {
  const std::string_view name = util::trim_unicode(command);
  // The exact claim is always the host's; it needs the trusted scope provider.
  if (name == command_invoke_detail::kClaimExact) {
    co_return std::unexpected(std::string("work-handoff: trusted stdio is required"));
  }
  auto dispatched = product_dispatch::dispatch_product_command(command, std::move(args), context);
  co_return co_await std::move(dispatched);
}

boost::asio::awaitable<std::expected<nlohmann::json, device_agent::RpcError>> invoke_command(
    std::string_view command, nlohmann::json args, product_dispatch::DispatchContext& context) {
  // Without a scope provider the scope probe is not a method of this host.
  if (command == command_invoke_detail::kScopeProbe) {
    co_return std::unexpected(device_agent::RpcError{-32601, fmt::format("method not found: {}", command), std::nullopt});
  }
  auto layered = dispatch_host_product_command(command, std::move(args), context);
  auto answer = co_await std::move(layered);
  if (!answer) co_return std::unexpected(product_dispatch::command_failure_to_rpc_error(answer.error()));
  co_return std::move(*answer);
}

}  // namespace hadrel::app
