// Publishes run events to the shell: every event becomes the run-event item of
// the host-event bus, which the stdio event writer turns into event.agent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <device_agent/host_event.hpp>

namespace hadrel::app {

// Where a journalled event stands in the run journal.
struct RunJournalPosition {
  std::int64_t journal_id;
  std::int64_t state_version;
  std::int64_t generation;
};

// Safe for concurrent use.
class RunEventPublisher {
 public:
  explicit RunEventPublisher(std::shared_ptr<device_agent::HostEventBus> bus) : bus_(std::move(bus)) {}

  // `payload` is the run event already serialised. A send without subscriber is not an error.
  void publish(std::string run_id, nlohmann::json payload, std::optional<RunJournalPosition> position = {}) const {
    device_agent::RunEventItem item{std::move(run_id), std::move(payload), std::nullopt, std::nullopt, std::nullopt};
    if (position) {
      item.journal_id = position->journal_id;
      item.state_version = position->state_version;
      item.generation = position->generation;
    }
    bus_->send(std::move(item));
  }

 private:
  std::shared_ptr<device_agent::HostEventBus> bus_;
};

}  // namespace hadrel::app
