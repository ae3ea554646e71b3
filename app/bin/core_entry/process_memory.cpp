#include "process_memory.hpp"

#include <mimalloc.h>
#include <sqlite3.h>

namespace hadrel::app {

void configure_process_memory() noexcept {
  // Decommit freed pages and segments at once. With a delay, a run's freed
  // history copies stayed resident past its end (mimalloc 2.0 only acts on
  // the delay during later allocator calls), so the core's size after a run
  // grew with the length of the session.
  mi_option_set(mi_option_decommit_delay, 0);
  mi_option_set(mi_option_segment_decommit_delay, 0);
  // Before the first connection: no bulk page-cache block per connection.
  (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
}

// Forced: a plain collection leaves the delayed decommits pending.
void return_idle_thread_memory() noexcept { mi_collect(true); }

}  // namespace hadrel::app
