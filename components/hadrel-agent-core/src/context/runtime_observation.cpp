#include <hadrel_agent_core/context/runtime_observation.hpp>

#include <mutex>

namespace hadrel::agent_core {

namespace runtime_observation_detail {

struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<RuntimeObservationSink> sink;  // GUARDED_BY(mutex)
};

SinkSlot& sink_slot() {
  static SinkSlot slot;
  return slot;
}

}  // namespace runtime_observation_detail

void install_runtime_observation_sink(std::shared_ptr<RuntimeObservationSink> sink) {
  auto& slot = runtime_observation_detail::sink_slot();
  std::lock_guard lock(slot.mutex);
  slot.sink = std::move(sink);
}

void dispatch_runtime_observation(RuntimeObservation observation) {
  std::shared_ptr<RuntimeObservationSink> sink;
  {
    auto& slot = runtime_observation_detail::sink_slot();
    std::lock_guard lock(slot.mutex);
    sink = slot.sink;
  }
  if (sink) sink->record(std::move(observation));
}

}  // namespace hadrel::agent_core
