#include <hadrel_lib/run/live_run_controls.hpp>

#include <map>
#include <mutex>

namespace hadrel::app {

struct LiveRunControl {};

namespace {

struct LiveRunTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<LiveRunControl>, std::less<>> entries;
};

LiveRunTable& live_run_table() {
  static LiveRunTable table;
  return table;
}

}  // namespace

void register_live_run_control(std::string run_id, std::shared_ptr<LiveRunControl> control) {
  auto& table = live_run_table();
  std::lock_guard guard(table.mutex);
  table.entries.insert_or_assign(std::move(run_id), std::move(control));
}

void remove_live_run_control(std::string_view run_id, const std::shared_ptr<LiveRunControl>& control) {
  auto& table = live_run_table();
  std::lock_guard guard(table.mutex);
  if (auto it = table.entries.find(run_id); it != table.entries.end() && it->second == control) table.entries.erase(it);
}

bool has_live_run_control(std::string_view run_id) {
  auto& table = live_run_table();
  std::lock_guard guard(table.mutex);
  return table.entries.contains(run_id);
}

}  // namespace hadrel::app
