#include "session_command_parts.hpp"

#include <hadrel_core/core_state.hpp>
#include <hadrel_repos/sessions_repo.hpp>

namespace hadrel::app::product_dispatch::session_parts {

namespace session_group_commands_detail {

CommandResult list_sessions(const core::CoreState &core) {
  auto lock = core::core_db_lock(core);
  auto found = repos::list_sessions(lock.connection());
  if (!found)
    return std::unexpected(found.error().text());
  return sessions_json(*found);
}

} // namespace session_group_commands_detail

std::optional<CommandResult>
run_session_group_command(const core::CoreState &core, std::string_view name,
                          const nlohmann::json &) {
  if (name == "list_sessions")
    return session_group_commands_detail::list_sessions(core);
  return std::nullopt;
}

} // namespace hadrel::app::product_dispatch::session_parts
