// Installs a process-wide runtime-observation sink for one test and keeps
// what reached it; the sink is removed again when the recorder goes.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <hadrel_agent_core/context/runtime_observation.hpp>

namespace hadrel::app::observation_recorder {

class ObservationRecorder {
 public:
  ObservationRecorder() : sink_(std::make_shared<Sink>()) { agent_core::install_runtime_observation_sink(sink_); }
  ~ObservationRecorder() { agent_core::install_runtime_observation_sink(nullptr); }
  ObservationRecorder(const ObservationRecorder&) = delete;
  ObservationRecorder& operator=(const ObservationRecorder&) = delete;

  std::vector<agent_core::RuntimeObservation> seen() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->seen;
  }

 private:
  struct Sink final : agent_core::RuntimeObservationSink {
    void record(agent_core::RuntimeObservation observation) override {
      std::lock_guard lock(mutex);
      seen.push_back(std::move(observation));
    }
    mutable std::mutex mutex;
    std::vector<agent_core::RuntimeObservation> seen;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace hadrel::app::observation_recorder
