// What the system information tool knows of runtime provisioning, for the
// shell tool's answers about runtimes that are not ready: read from the one
// provisioning service that the runtime preparation also uses.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace hadrel::app::web_tools {

// True while the provisioning's single permit is taken. Never blocks, never fails.
bool provision_busy();

// The progress entries of runtime provisioning (per runtime resource: its stage
// and latest progress) as a JSON array. Never fails.
nlohmann::json provision_progress_snapshot();

}  // namespace hadrel::app::web_tools
