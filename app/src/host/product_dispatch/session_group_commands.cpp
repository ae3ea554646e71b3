#include "session_command_parts.hpp"

#include <hadrel_core/core_state.hpp>
#include <hadrel_core/session_groups.hpp>
#include <hadrel_core/session_todos.hpp>
#include <hadrel_repos/todo_item.hpp>

namespace hadrel::app::product_dispatch::session_parts {

namespace session_group_commands_detail {

CommandResult list_sessions(const core::CoreState &core) {
  auto found = core::list_sessions_with_origins(core);
  if (!found)
    return std::unexpected(std::move(found.error()));
  return sessions_json(*found);
}

CommandResult get_session_todos(const core::CoreState &core,
                                const nlohmann::json &args) {
  auto session_id = args_required_trimmed_str(args, "sessionId");
  if (!session_id)
    return std::unexpected(std::move(session_id.error()));
  auto todos = core::get_session_todo_view(core, *session_id);
  if (!todos)
    return std::unexpected(std::move(todos.error()));
  // The items in their stored JSON form.
  return nlohmann::json::parse(repos::encode_todo_items_json(*todos));
}

nlohmann::json group_json(const core::SessionGroup &group) {
  nlohmann::json out = {{"name", group.name},
                        {"sortOrder", group.sort_order},
                        {"sessionCount", group.session_count}};
  if (group.color)
    out["color"] = *group.color;
  return out;
}

CommandResult list_session_groups(const core::CoreState &core) {
  auto groups = core::list_session_groups(core);
  if (!groups)
    return std::unexpected(std::move(groups.error()));
  nlohmann::json out = nlohmann::json::array();
  for (const auto &group : *groups)
    out.push_back(group_json(group));
  return out;
}

CommandResult rename_session_group(const core::CoreState &core,
                                   const nlohmann::json &args) {
  auto from = args_required_trimmed_str(args, "from");
  if (!from)
    return std::unexpected(std::move(from.error()));
  auto to = args_required_trimmed_str(args, "to");
  if (!to)
    return std::unexpected(std::move(to.error()));
  const auto color = args_opt_trimmed_str(args, "color");
  auto updated = core::rename_session_group(
      core, *from, *to,
      color ? std::optional<std::string_view>(*color) : std::nullopt);
  if (!updated)
    return std::unexpected(std::move(updated.error()));
  return nlohmann::json{{"updated", *updated}};
}

CommandResult dissolve_session_group(const core::CoreState &core,
                                     const nlohmann::json &args) {
  auto name = args_required_trimmed_str(args, "name");
  if (!name)
    return std::unexpected(std::move(name.error()));
  auto updated = core::dissolve_session_group(core, *name);
  if (!updated)
    return std::unexpected(std::move(updated.error()));
  return nlohmann::json{{"updated", *updated}};
}

// The string elements of `names` in order; anything else gives an empty
// list, and the reorder still runs.
std::vector<std::string> group_names_arg(const nlohmann::json &args) {
  std::vector<std::string> names;
  if (!args.is_object())
    return names;
  const auto it = args.find("names");
  if (it == args.end() || !it->is_array())
    return names;
  for (const auto &element : *it) {
    if (element.is_string())
      names.push_back(element.get<std::string>());
  }
  return names;
}

CommandResult reorder_session_groups(const core::CoreState &core,
                                     const nlohmann::json &args) {
  auto ordered = core::reorder_session_groups(core, group_names_arg(args));
  if (!ordered)
    return std::unexpected(std::move(ordered.error()));
  return nlohmann::json{{"ok", true}};
}

} // namespace session_group_commands_detail

std::optional<CommandResult>
run_session_group_command(const core::CoreState &core, std::string_view name,
                          const nlohmann::json &args) {
  namespace d = session_group_commands_detail;
  if (name == "list_sessions")
    return d::list_sessions(core);
  if (name == "get_session_todos")
    return d::get_session_todos(core, args);
  if (name == "list_session_groups")
    return d::list_session_groups(core);
  if (name == "rename_session_group")
    return d::rename_session_group(core, args);
  if (name == "dissolve_session_group")
    return d::dissolve_session_group(core, args);
  if (name == "reorder_session_groups")
    return d::reorder_session_groups(core, args);
  return std::nullopt;
}

} // namespace hadrel::app::product_dispatch::session_parts
