// A run's admission permit of the run manager as the run itself sees it: the
// permit can be given back while the run waits for the user, so that queued
// runs can start, and taken again (waiting in line) before the run goes on.
// The run manager implements it; its holding-time and counter bookkeeping
// stay on its side. Implementations are safe for concurrent use.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace hadrel::agent_runtime {

class RunAdmission {
 public:
  virtual ~RunAdmission() = default;
  // Returns the permit to the run manager; false when the run held none.
  virtual bool release_permit() = 0;
  // Waits in line for a permit and holds it again.
  virtual boost::asio::awaitable<void> reacquire_permit() = 0;
};

}  // namespace hadrel::agent_runtime
