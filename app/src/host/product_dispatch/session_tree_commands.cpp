#include "session_command_parts.hpp"

#include <utility>

#include <hadrel_core/session_branch.hpp>
#include <hadrel_core/session_fork.hpp>
#include <hadrel_repos/session_record.hpp>

namespace hadrel::app::product_dispatch::session_parts {

namespace session_tree_commands_detail {

CommandResult fork_session(const core::CoreState &core,
                           const nlohmann::json &args) {
  auto session_id = args_required_trimmed_str(args, "sessionId");
  if (!session_id)
    return std::unexpected(std::move(session_id.error()));
  const auto message_id = args_opt_trimmed_str(args, "messageId");
  const auto boundary = args_opt_trimmed_str(args, "boundary");
  auto forked = core::fork_session(
      core, *session_id,
      message_id ? std::optional<std::string_view>(*message_id) : std::nullopt,
      boundary ? std::optional<std::string_view>(*boundary) : std::nullopt);
  if (!forked)
    return std::unexpected(std::move(forked.error()));
  return session_json(*forked);
}

CommandResult set_session_leaf(const core::CoreState &core,
                               const nlohmann::json &args) {
  auto session_id = args_required_trimmed_str(args, "sessionId");
  if (!session_id)
    return std::unexpected(std::move(session_id.error()));
  auto message_id = args_required_trimmed_str(args, "messageId");
  if (!message_id)
    return std::unexpected(std::move(message_id.error()));
  if (auto set = core::set_session_leaf(core, *session_id, *message_id); !set)
    return std::unexpected(std::move(set.error()));
  return nlohmann::json{{"ok", true}};
}

CommandResult get_session_branch(const core::CoreState &core,
                                 const nlohmann::json &args) {
  auto session_id = args_required_trimmed_str(args, "sessionId");
  if (!session_id)
    return std::unexpected(std::move(session_id.error()));
  auto branch = core::get_session_branch(core, *session_id);
  if (!branch)
    return std::unexpected(std::move(branch.error()));
  nlohmann::json out = {{"activePathIds", branch->active_path_ids},
                        {"hasFork", branch->has_fork}};
  if (branch->leaf_message_id)
    out["leafMessageId"] = *branch->leaf_message_id;
  return out;
}

} // namespace session_tree_commands_detail

std::optional<CommandResult>
run_session_tree_command(const core::CoreState &core, std::string_view name,
                         const nlohmann::json &args) {
  namespace d = session_tree_commands_detail;
  if (name == "fork_session")
    return d::fork_session(core, args);
  if (name == "set_session_leaf")
    return d::set_session_leaf(core, args);
  if (name == "get_session_branch")
    return d::get_session_branch(core, args);
  return std::nullopt;
}

} // namespace hadrel::app::product_dispatch::session_parts
