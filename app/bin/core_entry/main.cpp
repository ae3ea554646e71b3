#include <hadrel_lib/entry/core_entry.hpp>

#include "process_memory.hpp"

int main(int argc, char** argv) {
  hadrel::app::configure_process_memory();
  hadrel::app::prepare_process();
  return hadrel::app::core_entry_main(argc, argv, hadrel::app::return_idle_thread_memory);
}
