// Process entry of tolvane-core.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <hadrel_lib/boot/run_stdio_host.hpp>

namespace hadrel::app {

// Reopens any closed standard descriptor on /dev/null and ignores SIGPIPE;
// aborts the process when either cannot be done.
void prepare_process() noexcept;

// Refuses unsupported modes, builds the runtime and runs the host. Returns 0
// after an orderly shutdown; ends the process with 1 or 2 otherwise.
// `on_thread_idle` is handed to the runtime (see RuntimeOptions).
int core_entry_main(int argc, char** argv, void (*on_thread_idle)() = nullptr);

// Checks HADREL_DATA_DIR, then runs the host to its end.
boost::asio::awaitable<HostResult> require_absolute_data_dir();

}  // namespace hadrel::app
