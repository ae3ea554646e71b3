// The process-wide registry of runs executing in this process, keyed by
// (run id, session id) with a count of holders: the run start and the run's
// main task each hold it while they live. Safe for concurrent use; its lock
// is held only for the map operation.
#pragma once

#include <string>
#include <string_view>

namespace hadrel::agent_runtime {

// Adds one holder of the run.
void hold_running_run(std::string_view run_id, std::string_view session_id);
// Removes one holder; the entry goes when the count was one or zero.
void release_running_run(std::string_view run_id, std::string_view session_id);
// True while the run has an entry.
bool is_run_registered(std::string_view run_id, std::string_view session_id);

// Holds the run for its own lifetime.
class RunningRunHold {
 public:
  RunningRunHold(std::string run_id, std::string session_id);
  ~RunningRunHold();
  RunningRunHold(const RunningRunHold&) = delete;
  RunningRunHold& operator=(const RunningRunHold&) = delete;

 private:
  std::string run_id_;
  std::string session_id_;
};

}  // namespace hadrel::agent_runtime
