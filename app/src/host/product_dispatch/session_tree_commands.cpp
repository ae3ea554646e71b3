#include "session_command_parts.hpp"

namespace hadrel::app::product_dispatch::session_parts {

std::optional<CommandResult>
run_session_tree_command(const core::CoreState &, std::string_view,
                         const nlohmann::json &) {
  return std::nullopt;
}

} // namespace hadrel::app::product_dispatch::session_parts
