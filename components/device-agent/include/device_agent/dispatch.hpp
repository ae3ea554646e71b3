// The stdio method table: from a decoded request to its response.
#pragma once

#include <memory>
#include <optional>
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

// The outcome when the request is answered without waiting for anything: a
// request refused for its envelope or unknown method, or a method that only
// reads what is at hand (health, rpc.discover). None when answering it may
// wait; dispatch_stdio_rpc then answers it. May throw what the method throws.
std::optional<DispatchOutcome> dispatch_stdio_rpc_now(const RpcRequest& request, StdioBackend& backend);

// The 21 method names in table order (also the order rpc.discover reports).
std::span<const std::string_view> list_rpc_methods() noexcept;

}  // namespace hadrel::device_agent
