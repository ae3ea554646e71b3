#include <hadrel_agent_runtime/running_runs.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace hadrel::agent_runtime {
namespace running_runs_detail {

struct Registry {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::uint64_t, std::less<>> holders;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace running_runs_detail

void hold_running_run(std::string_view run_id, std::string_view session_id) {
  auto& r = running_runs_detail::registry();
  std::lock_guard guard(r.mutex);
  ++r.holders[{std::string(run_id), std::string(session_id)}];
}

void release_running_run(std::string_view run_id, std::string_view session_id) {
  auto& r = running_runs_detail::registry();
  std::lock_guard guard(r.mutex);
  auto found = r.holders.find(std::pair{std::string(run_id), std::string(session_id)});
  if (found == r.holders.end()) return;
  if (found->second <= 1) {
    r.holders.erase(found);
  } else {
    --found->second;
  }
}

bool is_run_registered(std::string_view run_id, std::string_view session_id) {
  auto& r = running_runs_detail::registry();
  std::lock_guard guard(r.mutex);
  return r.holders.contains(std::pair{std::string(run_id), std::string(session_id)});
}

RunningRunHold::RunningRunHold(std::string run_id, std::string session_id)
    : run_id_(std::move(run_id)), session_id_(std::move(session_id)) {
  hold_running_run(run_id_, session_id_);
}

RunningRunHold::~RunningRunHold() { release_running_run(run_id_, session_id_); }

}  // namespace hadrel::agent_runtime
