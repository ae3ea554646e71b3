#include <device_agent/host_event.hpp>

namespace hadrel::device_agent {
namespace {

nlohmann::json product_params(std::string name, nlohmann::json payload) {
  return nlohmann::json{{"type", "product"}, {"name", std::move(name)}, {"payload", std::move(payload)}};
}

}  // namespace

HostEventNotification host_event_notification(HostAgentEvent event) {
  if (auto* run = std::get_if<RunEventItem>(&event)) {
    nlohmann::json params{{"type", "run_event"}, {"runId", std::move(run->run_id)}, {"payload", std::move(run->payload)}};
    if (run->journal_id) params["journalId"] = *run->journal_id;
    if (run->state_version) params["stateVersion"] = *run->state_version;
    if (run->generation) params["generation"] = *run->generation;
    return {"event.agent", std::move(params)};
  }
  auto& product = std::get<ProductEventItem>(event);
  return {"event.product", product_params(std::move(product.name), std::move(product.payload))};
}

HostEventNotification lag_notification(std::uint64_t lost) {
  return {"event.product", product_params("events-lagged", nlohmann::json{{"lost", lost}})};
}

}  // namespace hadrel::device_agent
