#include <hadrel_lib/tools/web/runtime_provision_probe.hpp>

#include <nlohmann/json.hpp>

namespace hadrel::app::web_tools {

bool provision_busy() { return false; }

nlohmann::json provision_progress_snapshot() { return nlohmann::json::array(); }

}  // namespace hadrel::app::web_tools
