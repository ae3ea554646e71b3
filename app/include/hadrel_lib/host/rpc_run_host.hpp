// What agent.run reads of its `context` and hands to the host run task, and
// the run task itself: the run start with the core's model resolution and
// run body, and the run stop that cancels a run everywhere it lives.
#pragma once

#include <hadrel_lib/commands/runs/run_options.hpp>

#include <device_agent/rpc_envelope.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::core {
struct CoreState;
}
namespace hadrel::orchestration {
class RunManager;
}
namespace hadrel::agent_runtime {
class RunEventSink;
class AdmittedRunRegistry;
}
namespace hadrel::app::runs {
struct RunStartServices;
}

namespace hadrel::app {

inline constexpr std::size_t kRpcRunIdLength = 21;

struct RpcRunStartRequest {
  std::string goal;
  std::string session_id;
  std::string run_id;
  bool run_id_given = false;  // false: generated here
  std::string mode = "execute";
  std::optional<std::string> permission_mode;
  std::optional<std::string> model_tier;
  runs::RunOptions options;  // contexts, entry and language already in their final form
  std::optional<std::uint64_t> context_window;
  std::optional<nlohmann::json> work_handoff_context;  // the whole context when a handoff was accepted
  bool continuation = false;
};

// The checks and reads of agent.run before admission, in their fixed order.
std::expected<RpcRunStartRequest, device_agent::RpcError> read_rpc_run_request(std::string goal,
                                                                             const nlohmann::json& context);

// `contextWindow` as a positive integer; none for zero, negatives and anything else.
std::optional<std::uint64_t> context_window_value(const nlohmann::json& context);
// The entry surface name when it is one the shell has; none otherwise.
std::optional<std::string> entry_surface_name(std::string_view entry);

// How the host run task ended: started (with the run id it names, when it names one) or failed.
using RpcRunStartResult = std::expected<std::optional<std::string>, std::string>;

class RpcRunHost {
 public:
  virtual ~RpcRunHost() = default;
  virtual boost::asio::awaitable<RpcRunStartResult> start(RpcRunStartRequest request) = 0;
  // Cancels the run in the run manager, its control entry and its sub-agents;
  // fails only when the store update fails, with the database error's text.
  virtual boost::asio::awaitable<std::expected<void, std::string>> stop(std::string run_id) = 0;
};

struct RpcRunHostParts {
  std::shared_ptr<core::CoreState> core;
  std::shared_ptr<orchestration::RunManager> run_manager;
  std::shared_ptr<agent_runtime::RunEventSink> sink;             // the stdio event chain's front
  std::shared_ptr<agent_runtime::AdmittedRunRegistry> admitted;  // runs whose events reach the shell
  std::shared_ptr<runs::RunStartServices> services;              // resolver, run body and the rest
};

std::shared_ptr<RpcRunHost> make_rpc_run_host(RpcRunHostParts parts);

}  // namespace hadrel::app
