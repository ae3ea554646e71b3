// The computer-use service as a run sees it: a port bound to one run, handed
// out by the service. The service itself (screen helper driver, action
// scheduler) is not part of this build, so no run obtains a port yet and the
// computer-use tools are never added.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace hadrel::app::computer_use {

// A run's handle on the computer-use service. Safe for concurrent use.
class RunComputerUsePort {
 public:
  virtual ~RunComputerUsePort() = default;
  virtual const std::string& run_id() const = 0;
};

// The identity a port is bound to.
struct RunComputerUseIdentity {
  std::string run_id;
  std::string session_id;
};

class ComputerUseService {
 public:
  virtual ~ComputerUseService() = default;
  // A port bound to the run, or the reason none can be given.
  virtual std::expected<std::shared_ptr<RunComputerUsePort>, std::string> open_run_port(
      const RunComputerUseIdentity& identity) = 0;
};

}  // namespace hadrel::app::computer_use
