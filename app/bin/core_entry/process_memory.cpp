#include "process_memory.hpp"

#include <mimalloc.h>
#include <sqlite3.h>

namespace hadrel::app {

void configure_process_memory() noexcept {
  // Decommit freed pages and segments without delay: mimalloc 2.0 only acts on
  // a delay during later allocator calls, which an idle process never makes.
  mi_option_set(mi_option_decommit_delay, 0);
  mi_option_set(mi_option_segment_decommit_delay, 0);
  // Before the first connection: no bulk page-cache block per connection.
  (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
}

void return_idle_thread_memory() noexcept { mi_collect(false); }

}  // namespace hadrel::app
