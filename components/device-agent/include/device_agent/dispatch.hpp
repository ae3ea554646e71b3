// The stdio method table: from a decoded request to its response.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <device_agent/rpc_envelope.hpp>

namespace hadrel::device_agent {

class StdioBackend;

struct DispatchOutcome {
  RpcResponse response;
  bool shutdown = false;  // system.shutdown answered with a result
};

// Never fails: every failure is an error inside the response.
boost::asio::awaitable<DispatchOutcome> dispatch_stdio_rpc(RpcRequest request, std::shared_ptr<StdioBackend> backend);

// The 21 method names in table order (also the order rpc.discover reports).
std::span<const std::string_view> list_rpc_methods() noexcept;

}  // namespace hadrel::device_agent
