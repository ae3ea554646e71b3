// The host: boot the services in order, serve the shell, shut down in order.
#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>

#include <device_agent/io_error.hpp>

namespace hadrel::app {

using HostResult = std::expected<void, device_agent::IoError>;

boost::asio::awaitable<HostResult> run_stdio_host();

}  // namespace hadrel::app
