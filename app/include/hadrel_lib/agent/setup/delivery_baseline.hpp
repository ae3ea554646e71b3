// The delivery attribution baseline: before a run's tools can change
// anything, loop setup records which files already exist in the run's work
// directory, so that the delivery audit attributes only changed and new files
// to the run. Taken at most once per registry; the scan runs on the blocking pool.
#pragma once

#include <hadrel_lib/agent/setup/loop_exit.hpp>
#include <hadrel_tools_core/artifacts/write_root_scan.hpp>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::tools_core {
class DeliveryCandidateRegistry;
}

namespace hadrel::app::agent_setup {

inline constexpr std::string_view kBaselineRuntimePrefix = "交付归属基线运行时不可用：";
inline constexpr std::string_view kBaselineScanPrefix = "交付归属基线采样失败：";

// The scanner's limits for a baseline, in its order: 2, 8, 4096, 1024, 256 MiB, 256 MiB, 10 s, 0 ns.
tools_core::WriteScanLimits baseline_scan_limits();

using BaselineScan = std::function<tools_core::ArtifactBaseline(const std::vector<std::string>& roots,
                                                                const tools_core::WriteScanLimits& limits,
                                                                const std::optional<std::string>& sandbox_root)>;

struct DeliveryBaselineInput {
  std::string run_id;
  std::string work_dir;
  std::optional<std::string> sandbox_root;
  BaselineScan scan;  // none: the artifact scan
};

// Stores the baseline in `registry` unless one is there; the failing exit, or none to go on.
boost::asio::awaitable<std::optional<LoopExit>> take_delivery_baseline(DeliveryBaselineInput input,
                                                                       tools_core::DeliveryCandidateRegistry& registry);

}  // namespace hadrel::app::agent_setup
