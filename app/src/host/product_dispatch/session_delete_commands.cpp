#include "session_command_parts.hpp"

#include <utility>

#include <hadrel_core/session_delete.hpp>
#include <hadrel_core/session_revert.hpp>

namespace hadrel::app::product_dispatch::session_parts {

namespace session_delete_commands_detail {

CommandResult delete_session(const core::CoreState &core,
                             const nlohmann::json &args) {
  auto session_id = args_session_id_or_id(args);
  if (!session_id)
    return std::unexpected(std::move(session_id.error()));
  if (auto deleted = core::delete_session(core, *session_id); !deleted)
    return map_active_run_refusal(std::move(deleted.error()));
  return nlohmann::json{{"deleted", true}};
}

CommandResult revert_session(const core::CoreState &core,
                             const nlohmann::json &args) {
  auto session_id = args_required_trimmed_str(args, "sessionId");
  if (!session_id)
    return std::unexpected(std::move(session_id.error()));
  auto message_id = args_required_trimmed_str(args, "messageId");
  if (!message_id)
    return std::unexpected(std::move(message_id.error()));
  auto removed = core::revert_session(core, *session_id, *message_id);
  if (!removed)
    return std::unexpected(std::move(removed.error()));
  return nlohmann::json{{"removed", *removed}};
}

} // namespace session_delete_commands_detail

std::optional<CommandResult>
run_session_delete_command(const core::CoreState &core, std::string_view name,
                           const nlohmann::json &args) {
  namespace d = session_delete_commands_detail;
  if (name == "delete_session")
    return d::delete_session(core, args);
  if (name == "revert_session")
    return d::revert_session(core, args);
  return std::nullopt;
}

} // namespace hadrel::app::product_dispatch::session_parts
