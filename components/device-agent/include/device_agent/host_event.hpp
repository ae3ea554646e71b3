// The items that flow from the core's producers to the stdio event writer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include <hadrel_util/broadcast.hpp>

namespace hadrel::device_agent {

// A run event, already serialised to its compact JSON text (an object); shared,
// so that every reader of the bus takes it without a copy. Journalled events
// carry their position.
struct RunEventItem {
  std::string run_id;
  std::shared_ptr<const std::string> payload;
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

// A notification's method and params object.
struct HostEventNotification {
  std::string_view method;
  nlohmann::json params;
};

// Appends the event's notification (event.agent or event.product), compact and
// without line feed, to `out`; false, leaving `out` as it was, when it cannot
// be encoded.
bool encode_host_event(const HostAgentEvent& event, std::string& out);

// The product notice sent when the event writer fell behind by `lost` events.
HostEventNotification lag_notification(std::uint64_t lost);

}  // namespace hadrel::device_agent
