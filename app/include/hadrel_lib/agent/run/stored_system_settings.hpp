// The system settings of the main store as a run reads them at its start.
// Blocks on the store's lock for one read.
#pragma once

#include <memory>

#include <hadrel_types/settings_defaults.hpp>

namespace hadrel::core {
class CoreConnection;
}  // namespace hadrel::core

namespace hadrel::app::agent_run {

// The stored "system" document; the defaults without a store or when it cannot be read.
types::SystemSettings stored_system_settings(const std::shared_ptr<core::CoreConnection>& store);

}  // namespace hadrel::app::agent_run
