#include <hadrel_lib/host/product_dispatch/sessions_commands.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <hadrel_core/agent_backend_guards.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_core/session_groups.hpp>
#include <hadrel_core/session_meta.hpp>
#include <hadrel_lib/host/product_dispatch/command_catalog.hpp>
#include "session_command_parts.hpp"
#include <hadrel_repos/session_record.hpp>
#include <hadrel_repos/sessions.hpp>
#include <hadrel_repos/sessions_repo.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::product_dispatch {

namespace sessions_commands_detail {

using namespace session_parts;

constexpr std::string_view kGroupTitle = "session";

const nlohmann::json *member(const nlohmann::json &object,
                             std::string_view key) {
  if (!object.is_object())
    return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A nullable column patch: a string sets it as given, anything else clears it.
repos::SessionColumnChange text_or_clear(const nlohmann::json &value) {
  if (value.is_string())
    return std::optional<std::string>(value.get<std::string>());
  return std::optional<std::string>();
}

core::SessionMetaUpdate read_meta_patch(const nlohmann::json &args) {
  static const nlohmann::json kNoPatch = nlohmann::json::object();
  const nlohmann::json *nested = member(args, "patch");
  const nlohmann::json &patch =
      nested && nested->is_object() ? *nested : kNoPatch;

  core::SessionMetaUpdate update;

  // Present at the top level (any value) wins over the nested patch.
  const nlohmann::json *work_dir = member(args, "workDir");
  if (!work_dir)
    work_dir = member(patch, "workDir");
  if (work_dir) {
    std::optional<std::string> dir;
    if (work_dir->is_string()) {
      auto trimmed = std::string(
          util::trim_unicode(work_dir->get_ref<const std::string &>()));
      if (!trimmed.empty())
        dir = std::move(trimmed);
    }
    update.work_dir = std::move(dir);
  }

  if (auto title = args_opt_trimmed_str(args, "title")) {
    update.title = std::move(*title);
  } else if (auto nested_title = args_opt_trimmed_str(patch, "title")) {
    update.title = std::move(*nested_title);
  }

  const auto read_bool = [&](std::string_view key) -> std::optional<bool> {
    if (const auto *top = member(args, key); top && top->is_boolean())
      return top->get<bool>();
    if (const auto *inner = member(patch, key); inner && inner->is_boolean())
      return inner->get<bool>();
    return std::nullopt;
  };
  update.fields.pinned = read_bool("pinned");
  update.fields.archived = read_bool("archived");
  update.title_locked = read_bool("titleLocked");

  const auto read_text =
      [&](std::string_view key) -> repos::SessionColumnChange {
    const nlohmann::json *value = member(args, key);
    if (!value)
      value = member(patch, key);
    if (!value)
      return std::nullopt;
    return text_or_clear(*value);
  };
  update.fields.group_color = read_text("groupColor");
  update.fields.group_name = read_text("groupName");
  return update;
}

CommandResult search_sessions(const core::CoreState &core,
                              const nlohmann::json &args) {
  const auto query =
      args_opt_trimmed_str(args, "query").value_or(std::string());
  auto found = core::search_sessions(core, query);
  if (!found)
    return std::unexpected(std::move(found.error()));
  return sessions_json(*found);
}

CommandResult create_session(const core::CoreState &core,
                             const nlohmann::json &args) {
  const auto title = args_opt_trimmed_str(args, "title");
  const auto work_dir = args_opt_trimmed_str(args, "workDir");
  const auto mode = args_opt_trimmed_str(args, "interactionMode");
  if (mode && *mode != repos::kInteractionModeWork &&
      *mode != repos::kInteractionModeConversation) {
    return std::unexpected(fmt::format(
        "interactionMode must be work|conversation, got {}", *mode));
  }
  const auto title_view =
      title ? std::optional<std::string_view>(*title) : std::nullopt;
  const auto dir_view =
      work_dir ? std::optional<std::string_view>(*work_dir) : std::nullopt;
  if (!mode || *mode == repos::kInteractionModeWork) {
    auto created = core::create_work_session(core, title_view, dir_view);
    if (!created)
      return std::unexpected(std::move(created.error()));
    return session_json(*created);
  }
  auto created = core::create_conversation_session(core, title_view, dir_view);
  if (!created)
    return std::unexpected(std::move(created.error()));
  return session_json(*created);
}

CommandResult update_session_meta(const core::CoreState &core,
                                  const nlohmann::json &args) {
  auto id = args_session_id_or_id(args);
  if (!id)
    return std::unexpected(std::move(id.error()));
  auto updated = core::update_session_meta(core, *id, read_meta_patch(args));
  if (!updated)
    return map_active_run_refusal(std::move(updated.error()));
  if (!*updated)
    return std::unexpected(std::string("session not found"));
  return session_json(**updated);
}

CommandResult run_sync(const core::CoreState &core, std::string_view name,
                       const nlohmann::json &args) {
  if (name == "search_sessions")
    return search_sessions(core, args);
  if (name == "create_session")
    return create_session(core, args);
  if (name == "update_session_meta")
    return update_session_meta(core, args);
  for (const SessionCommandPart run_part : {run_session_delete_command,
                              run_session_tree_command,
                              run_session_group_command}) {
    if (auto answered = run_part(core, name, args))
      return std::move(*answered);
  }
  // The remaining names need store operations (projects, transcripts, legacy
  // import, references, templates, context usage, evidence, compaction)
  // that are not part of this build.
  return std::unexpected(not_available_in_build(kGroupTitle, name));
}

} // namespace sessions_commands_detail

boost::asio::awaitable<CommandResult>
handle_sessions_command(DispatchContext &context, std::string_view name,
                        nlohmann::json args) {
  if (!name_in(kSessionCommands, name)) {
    co_return std::unexpected(
        fmt::format("internal product_dispatch: unhandled {}", name));
  }
  if (!context.core)
    co_return std::unexpected(
        not_available_in_build(sessions_commands_detail::kGroupTitle, name));
  try {
    co_return sessions_commands_detail::run_sync(*context.core, name, args);
  } catch (const nlohmann::json::exception &error) {
    co_return std::unexpected(std::string(error.what()));
  }
}

} // namespace hadrel::app::product_dispatch
