#include <hadrel_lib/entry/core_entry.hpp>

int main(int argc, char** argv) {
  hadrel::app::prepare_process();
  return hadrel::app::core_entry_main(argc, argv);
}
