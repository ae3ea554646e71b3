// Serving the desktop shell over standard input and output until told to stop.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <device_agent/host_event.hpp>
#include <device_agent/io_error.hpp>

namespace hadrel::device_agent {

class StdioBackend;
class RpcParams;

struct HostTokenConfig {
  std::optional<std::string> token;  // trimmed HADREL_STDIO_TOKEN; none when unset or blank
  bool required = false;             // HADREL_REQUIRE_HOST_TOKEN is 1/true/yes/on
};

HostTokenConfig read_host_token_config();

// Pure form of the HADREL_REQUIRE_HOST_TOKEN rule.
bool host_token_required_value(std::string_view value);

struct ServeOptions {
  int input_fd = 0;
  int output_fd = 1;
  std::optional<std::string> host_token;
  std::chrono::milliseconds writer_call_bound{2000};
  std::chrono::milliseconds drain_grace{2000};
  std::chrono::milliseconds shutdown_grace_step{8000};
  std::size_t control_permits = 8;
  std::size_t ordinary_permits = 32;
};

// Announces event.ready, serves requests until end of input, system.shutdown or an
// output failure, then drains. Returns the error that ended serving, if any.
boost::asio::awaitable<std::expected<void, IoError>> run_stdio_serve(std::string version,
                                                                    std::shared_ptr<StdioBackend> backend,
                                                                    HostEventBus& events, ServeOptions options);

// Which admission pool a request goes to.
bool classify_control_method(std::string_view method, const RpcParams& params);

}  // namespace hadrel::device_agent
