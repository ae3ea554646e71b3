// The process-wide host-event bus from producers (run events, product notices)
// to the stdio event writer.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include <device_agent/host_event.hpp>

namespace hadrel::app {

// Installs the bus once per process (first wins) and returns the installed one.
std::shared_ptr<device_agent::HostEventBus> install_host_event_bus(std::shared_ptr<device_agent::HostEventBus> bus);

// The installed bus, or none before the boot created it.
std::shared_ptr<device_agent::HostEventBus> host_event_bus();

// Sends a named product event; dropped silently when no bus is installed or it was shut down.
void publish_host_event(std::string name, const nlohmann::json& payload);

// Closes the bus: later publications are dropped.
void shutdown_host_event_bus();

}  // namespace hadrel::app
