#include <hadrel_agent_core/context/runtime_observation.hpp>

#include "../common/installed_sink.hpp"

namespace hadrel::agent_core {

void install_runtime_observation_sink(std::shared_ptr<RuntimeObservationSink> sink) {
  detail::InstalledSink<RuntimeObservationSink>::install(std::move(sink));
}

void dispatch_runtime_observation(RuntimeObservation observation) {
  detail::InstalledSink<RuntimeObservationSink>::record(std::move(observation));
}

}  // namespace hadrel::agent_core
