#include <hadrel_lib/host/host_events.hpp>

#include <mutex>

#include <nlohmann/json.hpp>

namespace hadrel::app {
namespace {

struct BusSlot {
  std::mutex mutex;
  std::shared_ptr<device_agent::HostEventBus> bus;
  bool shut_down = false;
};

BusSlot& bus_slot() {
  static BusSlot slot;
  return slot;
}

}  // namespace

std::shared_ptr<device_agent::HostEventBus> install_host_event_bus(std::shared_ptr<device_agent::HostEventBus> bus) {
  auto& slot = bus_slot();
  std::lock_guard guard(slot.mutex);
  if (!slot.bus) slot.bus = std::move(bus);
  return slot.bus;
}

std::shared_ptr<device_agent::HostEventBus> host_event_bus() {
  auto& slot = bus_slot();
  std::lock_guard guard(slot.mutex);
  return slot.bus;
}

void publish_host_event(std::string name, const nlohmann::json& payload) {
  std::shared_ptr<device_agent::HostEventBus> bus;
  {
    auto& slot = bus_slot();
    std::lock_guard guard(slot.mutex);
    if (slot.shut_down) return;
    bus = slot.bus;
  }
  if (bus) bus->send(device_agent::ProductEventItem{std::move(name), payload});
}

void shutdown_host_event_bus() {
  std::shared_ptr<device_agent::HostEventBus> bus;
  {
    auto& slot = bus_slot();
    std::lock_guard guard(slot.mutex);
    slot.shut_down = true;
    bus = slot.bus;
  }
  if (bus) bus->close();
}

}  // namespace hadrel::app
