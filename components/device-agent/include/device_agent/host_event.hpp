// The items that flow from the core's producers to the stdio event writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include <hadrel_util/broadcast.hpp>

namespace hadrel::device_agent {

// A run event, already serialised; journalled events carry their position.
struct RunEventItem {
  std::string run_id;
  nlohmann::json payload;
  std::optional<std::int64_t> journal_id;
  std::optional<std::int64_t> state_version;
  std::optional<std::int64_t> generation;
};

// A named product notice (provision-event, resource-dir-missing, host requests ...).
struct ProductEventItem {
  std::string name;
  nlohmann::json payload;
};

using HostAgentEvent = std::variant<RunEventItem, ProductEventItem>;

inline constexpr std::size_t kHostEventCapacity = 1024;

using HostEventBus = hadrel::util::Broadcast<HostAgentEvent>;

// The notification method and params object an event is written as.
struct HostEventNotification {
  std::string_view method;
  nlohmann::json params;
};

HostEventNotification host_event_notification(HostAgentEvent event);

// The product notice sent when the event writer fell behind by `lost` events.
HostEventNotification lag_notification(std::uint64_t lost);

}  // namespace hadrel::device_agent
