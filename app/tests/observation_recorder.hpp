// Install the process-wide runtime-observation and generation sinks for one
// test and keep what reached them; each sink is removed again when its
// recorder goes.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <hadrel_agent_core/context/runtime_observation.hpp>
#include <hadrel_agent_core/telemetry/llm_generation.hpp>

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

class GenerationRecorder {
 public:
  GenerationRecorder() : sink_(std::make_shared<Sink>()) { agent_core::install_llm_generation_sink(sink_); }
  ~GenerationRecorder() { agent_core::install_llm_generation_sink(nullptr); }
  GenerationRecorder(const GenerationRecorder&) = delete;
  GenerationRecorder& operator=(const GenerationRecorder&) = delete;

  std::vector<agent_core::LlmGenerationRecord> seen() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->seen;
  }

 private:
  struct Sink final : agent_core::LlmGenerationSink {
    void record(agent_core::LlmGenerationRecord record) override {
      std::lock_guard lock(mutex);
      seen.push_back(std::move(record));
    }
    mutable std::mutex mutex;
    std::vector<agent_core::LlmGenerationRecord> seen;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace hadrel::app::observation_recorder
