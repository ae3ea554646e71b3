#include "process_memory.hpp"

#include <mimalloc.h>
#include <sqlite3.h>

namespace hadrel::app {

namespace {

// Long enough that a turn reuses the pages its predecessor freed instead of
// faulting them in again (at once, every turn's freed buffers were decommitted
// and refaulted); short enough that a forced collection at a run's end finds
// them past it and decommits them.
constexpr long kDecommitDelayMs = 2;

}  // namespace

void configure_process_memory() noexcept {
  mi_option_set(mi_option_decommit_delay, kDecommitDelayMs);
  // Whole freed segments go back at once: a forced collection returns them anyway.
  mi_option_set(mi_option_segment_decommit_delay, 0);
  // Before the first connection: no bulk page-cache block per connection.
  (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
}

// Forced: a plain collection neither frees retired pages nor decommits what
// has waited out the delay.
void return_idle_thread_memory() noexcept { mi_collect(true); }

}  // namespace hadrel::app
