// Shared pieces of the session command group: the session JSON form, the
// session id argument, the active-run refusal mapping, and the sub-groups
// that own the store operations for deletion, the message tree and groups.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_lib/host/product_dispatch/command_errors.hpp>

namespace hadrel::core {
class CoreState;
}
namespace hadrel::repos {
struct SessionRecord;
}

namespace hadrel::app::product_dispatch::session_parts {

// The two guard refusals the shell shows as a coded error rather than text.
CommandResult map_active_run_refusal(std::string failure);

nlohmann::json session_json(const repos::SessionRecord &record);
nlohmann::json sessions_json(const std::vector<repos::SessionRecord> &records);

// `sessionId` when it holds a text, else the required `id`.
std::expected<std::string, std::string>
args_session_id_or_id(const nlohmann::json &args);

// Each sub-group answers the names it owns and gives nullopt for any other,
// so the group handler tries them in turn.
using SessionCommandPart = std::optional<CommandResult> (*)(
    const core::CoreState &core, std::string_view name,
    const nlohmann::json &args);

// delete_session, revert_session
std::optional<CommandResult>
run_session_delete_command(const core::CoreState &core, std::string_view name,
                           const nlohmann::json &args);
// fork_session, set_session_leaf, get_session_branch
std::optional<CommandResult>
run_session_tree_command(const core::CoreState &core, std::string_view name,
                         const nlohmann::json &args);
// list_sessions, get_session_todos, list_session_groups,
// rename_session_group, dissolve_session_group, reorder_session_groups
std::optional<CommandResult>
run_session_group_command(const core::CoreState &core, std::string_view name,
                          const nlohmann::json &args);

} // namespace hadrel::app::product_dispatch::session_parts
