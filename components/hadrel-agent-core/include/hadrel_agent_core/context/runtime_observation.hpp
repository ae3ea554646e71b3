// Runtime observations (such as "turn_stop") handed to the process-wide
// observation sink, which run telemetry and observability install at start-up.
// Until a sink is installed an observation is dropped: reporting is
// fire-and-forget and never changes what a run does. Safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace hadrel::agent_core {

struct RuntimeObservation {
  std::string first_id;
  std::string second_id;
  std::string kind;
  std::optional<std::string> code;
  nlohmann::ordered_json payload;
  bool flag = false;
};

// The receiver of observations; `record` must not block.
class RuntimeObservationSink {
 public:
  virtual ~RuntimeObservationSink() = default;
  virtual void record(RuntimeObservation observation) = 0;
};

// Replaces the process-wide sink; none removes it.
void install_runtime_observation_sink(std::shared_ptr<RuntimeObservationSink> sink);

// Hands the observation to the installed sink, if any.
void dispatch_runtime_observation(RuntimeObservation observation);

}  // namespace hadrel::agent_core
