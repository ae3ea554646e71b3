#include <hadrel_lib/tools/web/runtime_provision_probe.hpp>

#include <nlohmann/json.hpp>

#include <hadrel_lib/provision/managed_runtimes.hpp>

namespace hadrel::app::web_tools {

bool provision_busy() { return provision::provision_busy(); }

nlohmann::json provision_progress_snapshot() { return provision::managed_runtimes()->provision_progress(); }

}  // namespace hadrel::app::web_tools
