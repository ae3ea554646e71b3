// Delivery candidates of a run: what the run's tasks share about the files it
// delivers (the candidate paths tools named, the delivered and registered path
// lists, the pending artifact rows), the read of the ledger's candidate state,
// and the registration that samples the candidate files on the blocking pool
// and enters those of a required document kind into the ledger.
//
// RunDeliveryState's members do their own locking; the operations run on the
// run's task and take the ledger's lock only briefly, never across the sampling.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hadrel_lib/agent/delivery/run_delivery_state.hpp>
#include <hadrel_lib/agent/loop/loop_state.hpp>
#include <hadrel_tools_core/types/tool_context.hpp>

namespace hadrel::core {
class CoreConnection;
}

namespace hadrel::app::agent_delivery {

inline constexpr std::string_view kDeliveryUnverified = "DELIVERY_UNVERIFIED";
inline constexpr std::string_view kLedgerUnreadable = "无法可靠确认交付候选状态：";
inline constexpr std::string_view kRegistrationFailed = "无法安全登记交付候选：";
inline constexpr std::string_view kSamplerUnavailable = "交付候选采样运行时不可用：";
inline constexpr std::string_view kSamplingFailed = "交付候选内容采样失败：";

// Everything the delivery operations reach of one run.
struct DeliveryRun {
  std::shared_ptr<tools_core::DeliveryCandidateRegistry> ledger;
  std::shared_ptr<RunDeliveryState> state;
  tools_core::ToolContext context;  // work_dir is the workspace root; its sandbox checks writes
  PlaceholderRoots roots;
  std::shared_ptr<core::CoreConnection> store;
  std::shared_ptr<agent_runtime::RunEventSink> sink;
  ArtifactStoreTarget target;
};

struct DeliveryCandidateState {
  std::vector<tools_core::DeliveryCandidate> candidates;
  tools_core::DeliveryLedgerVersion version{0, 0};
  bool up_to_date = false;
};

agent_loop::LoopFailure delivery_unverified(std::string_view prefix, std::string_view text);

std::expected<DeliveryCandidateState, agent_loop::LoopFailure> read_delivery_candidates(
    tools_core::DeliveryCandidateRegistry* ledger);

// The records of a required kind that passed the sandbox write check, or an error text.
boost::asio::awaitable<std::expected<std::vector<tools_core::SampledCandidate>, std::string>> sample_delivery_candidates(
    const DeliveryRun& run, std::vector<std::string> paths);

// Stores the run's pending artifacts on the blocking pool (nothing without a store).
boost::asio::awaitable<void> flush_pending(const DeliveryRun& run);

// Sampled records become the run's delivered paths and stored artifacts.
boost::asio::awaitable<void> adopt_sampled_candidates(const DeliveryRun& run,
                                                     std::vector<tools_core::SampledCandidate> records);

// Samples the run's candidate paths (and `extra_path`, when not empty), then
// stores the accepted records as artifacts; the count registered.
boost::asio::awaitable<std::expected<std::size_t, agent_loop::LoopFailure>> register_delivery_candidates(
    const DeliveryRun& run, std::string extra_path);

}  // namespace hadrel::app::agent_delivery
