// Parallel batches of the dispatch: a run of consecutive read-only calls is
// admitted ahead of time (budget, announcement, repeat facts), pre-checked for
// running without any prompt, and executed together, at most 8 at a time.
// The outcomes wait in the dispatch until each call takes its own in the
// model's order.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <hadrel_lib/agent/run/dispatch_working_state.hpp>

namespace hadrel::app::agent_run {

inline constexpr std::size_t kParallelBatchLimit = 8;
inline constexpr std::string_view kParallelToolMissingCode = "parallel_tool_missing";

namespace dispatch_detail {

// The batch that starts at the call, when there is one: proceed (with or
// without a batch run), or the dispatch's end.
boost::asio::awaitable<StageEnd> run_parallel_batch_stage(std::shared_ptr<Dispatch> d, std::size_t index);

}  // namespace dispatch_detail
}  // namespace hadrel::app::agent_run
