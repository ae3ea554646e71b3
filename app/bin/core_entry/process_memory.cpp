#include "process_memory.hpp"

#include <mimalloc.h>
#include <sqlite3.h>

namespace hadrel::app {

void configure_process_memory() noexcept {
  // Decommit freed pages and segments after a short delay, so that a busy
  // thread reuses its pages instead of giving them back and faulting them in
  // again for every request. Kept at a few milliseconds: a run's history copies
  // are freed while its later steps still allocate, and a longer delay kept
  // them resident past the run's end, in proportion to the session's length.
  // mimalloc 2.0 only acts on the delay during later allocator calls, which an
  // idle process never makes: the idle collection below forces it.
  mi_option_set(mi_option_decommit_delay, 5);
  mi_option_set(mi_option_segment_decommit_delay, 5);
  // Before the first connection: no bulk page-cache block per connection.
  (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
}

// Forced: a plain collection leaves the delayed decommits pending.
void return_idle_thread_memory() noexcept { mi_collect(true); }

}  // namespace hadrel::app
