#include <hadrel_lib/agent/setup/delivery_baseline.hpp>

#include <hadrel_lib/tools/fs/file_tool_common.hpp>
#include <hadrel_tools_core/types/delivery_candidates.hpp>
#include <hadrel_util/log.hpp>

#include <memory>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_setup {

tools_core::WriteScanLimits baseline_scan_limits() {
  tools_core::WriteScanLimits limits;
  limits.max_roots = 2;
  limits.max_depth = 8;
  limits.max_entries = 4096;
  limits.max_candidates = 1024;
  limits.max_file_hash_bytes = 268'435'456;
  limits.max_total_hash_bytes = 268'435'456;
  limits.budget_seconds = std::chrono::seconds(10);
  limits.budget_nanos = std::chrono::nanoseconds(0);
  return limits;
}

boost::asio::awaitable<std::optional<LoopExit>> take_delivery_baseline(DeliveryBaselineInput input,
                                                                       tools_core::DeliveryCandidateRegistry& registry) {
  if (registry.baseline()) co_return std::nullopt;
  BaselineScan scan = input.scan ? std::move(input.scan) : BaselineScan(tools_core::artifact_baseline_scan);
  std::move_only_function<tools_core::ArtifactBaseline()> job =
      [scan = std::move(scan), roots = std::vector<std::string>{input.work_dir}, sandbox = input.sandbox_root] {
        return scan(roots, baseline_scan_limits(), sandbox);
      };
  auto scanning = tools_fs::run_blocking(std::move(job));
  auto scanned = co_await std::move(scanning);
  if (!scanned) co_return LoopExit::failed(std::string(kBaselineScanPrefix) + scanned.error());
  if (!scanned->complete) {
    util::logger("tolvane::agent")
        ->warn("run_id={} artifact baseline incomplete; fallback accepts only changed known files", input.run_id);
  }
  registry.store_baseline_once(std::make_shared<const tools_core::ArtifactBaseline>(std::move(*scanned)));
  co_return std::nullopt;
}

}  // namespace hadrel::app::agent_setup
#pragma GCC diagnostic pop
