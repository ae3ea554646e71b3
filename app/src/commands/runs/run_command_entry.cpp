#include <hadrel_lib/commands/runs/run_command_entry.hpp>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::runs {

boost::asio::awaitable<StartRunOutcome> start_run_command(StartRunRequest request) {
  auto starting = start_run(std::move(request));
  co_return co_await std::move(starting);
}

}  // namespace hadrel::app::runs
#pragma GCC diagnostic pop
