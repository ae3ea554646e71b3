// The services run start reaches through its model ports: the gateway (key,
// catalogue, profile sync, provider record) and the Auto choice over the
// model profiles and the settings' model assignments.
#pragma once

#include <memory>

#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/agent/setup/model_resolution.hpp>
#include <hadrel_repos/provider_secrets.hpp>

namespace hadrel::app::settings {

// Safe for concurrent use. The catalogue and provider fetches run on the blocking pool.
std::shared_ptr<agent_setup::GatewayModelPort> make_gateway_model_port(std::shared_ptr<const core::CoreState> core,
                                                                       std::shared_ptr<repos::ProviderSecretStore> secrets);

// Profiles are read from the data directory; the assignments from the settings store.
std::shared_ptr<agent_setup::AutoModelPort> make_auto_model_port(std::shared_ptr<const core::CoreState> core,
                                                                 std::shared_ptr<repos::ProviderSecretStore> secrets);

}  // namespace hadrel::app::settings
