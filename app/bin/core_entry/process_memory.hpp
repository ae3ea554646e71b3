// How tolvane-core takes memory and gives it back, set once at process start
// before anything allocates much.
#pragma once

namespace hadrel::app {

// Allocator: pages freed are returned to the system at once (and
// whenever a runtime thread falls idle, see main.cpp), so a burst of large frames does not
// leave the resident size at its peak. SQLite: connections take page-cache
// slots one by one instead of touching a bulk block up front.
void configure_process_memory() noexcept;

// Gives the calling thread's freed pages back; the runtime calls it when one
// of its threads runs out of work.
void return_idle_thread_memory() noexcept;

}  // namespace hadrel::app
