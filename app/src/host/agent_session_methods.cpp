// The session methods of the agent backend: thin adapters over the session
// store. Each method's store work runs as one job on the blocking pool, so a
// long one never holds a runtime worker; none suspends while holding the lock.
#include <hadrel_lib/host/agent_backend.hpp>
#include <hadrel_lib/host/message_view.hpp>

#include <fmt/format.h>

#include <hadrel_core/agent_backend_guards.hpp>
#include <hadrel_core/session_delete.hpp>
#include <hadrel_core/session_groups.hpp>
#include <hadrel_core/session_meta.hpp>
#include <hadrel_db/db_bridge.hpp>
#include <hadrel_repos/session_record.hpp>
#include <hadrel_repos/sessions.hpp>
#include <hadrel_repos/sessions_repo.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app {

namespace agent_session_methods_detail {

using device_agent::RpcError;

constexpr std::int32_t kStoreError = -32603;
constexpr std::int32_t kBadParams = -32602;
constexpr std::string_view kSessionStoreFeature = "the session store";

RpcError store_error(std::string text) {
  return RpcError{kStoreError, std::move(text), std::nullopt};
}

RpcError bad_params(std::string_view text) {
  return RpcError{kBadParams, std::string(text), std::nullopt};
}

RpcError from_backend_error(core::BackendRpcError error) {
  return RpcError{error.code, std::move(error.message), std::move(error.data)};
}

nlohmann::json session_view(const repos::SessionRecord &record) {
  return nlohmann::json::parse(repos::session_record_to_json(record).dump());
}

std::optional<std::string>
trimmed_text(const std::optional<std::string> &text) {
  if (!text)
    return std::nullopt;
  auto trimmed = std::string(util::trim_unicode(*text));
  if (trimmed.empty())
    return std::nullopt;
  return trimmed;
}

repos::SessionColumnChange
column_change(const device_agent::ThreeState &value) {
  if (value.is_absent())
    return std::nullopt;
  if (const auto *text = value.text())
    return std::optional<std::string>(*text);
  return std::optional<std::string>();
}

std::expected<nlohmann::json, RpcError>
create_session_sync(const core::CoreState &core,
                    const device_agent::SessionCreateRequest &request) {
  const auto title = trimmed_text(request.title);
  const auto mode = trimmed_text(request.interaction_mode)
                        .value_or(std::string(repos::kInteractionModeWork));
  if (mode != repos::kInteractionModeWork &&
      mode != repos::kInteractionModeConversation) {
    return std::unexpected(
        bad_params("interactionMode must be work|conversation"));
  }
  const auto title_view =
      title ? std::optional<std::string_view>(*title) : std::nullopt;
  const auto dir_view = request.work_dir
                            ? std::optional<std::string_view>(*request.work_dir)
                            : std::nullopt;
  auto lock = core::core_db_lock(core);
  // A session created over stdio has its title settled: no automatic title.
  auto created = mode == repos::kInteractionModeWork
                     ? repos::create_session(lock.connection(), title_view,
                                             dir_view, "completed", mode)
                     : repos::create_session_with_mode(
                           lock.connection(), title_view, dir_view, mode);
  if (!created)
    return std::unexpected(store_error(created.error().text()));
  return session_view(*created);
}

std::expected<std::optional<nlohmann::json>, RpcError>
update_session_sync(const core::CoreState &core,
                    const std::vector<std::string> &live_runs,
                    const device_agent::SessionUpdateRequest &request) {
  core::SessionMetaUpdate update;
  if (request.title) {
    auto title = trimmed_text(request.title);
    if (!title)
      return std::unexpected(bad_params("title must not be empty"));
    update.title = std::move(*title);
  }
  if (!request.work_dir.is_absent()) {
    auto busy =
        core::session_has_active_run(core, live_runs, request.session_id);
    if (!busy)
      return std::unexpected(from_backend_error(std::move(busy.error())));
    if (*busy) {
      return std::unexpected(from_backend_error(
          core::active_run_rpc_error(core::kChangeWorkDirActionWord)));
    }
    const auto *dir = request.work_dir.text();
    update.work_dir =
        dir ? std::optional<std::string>(*dir) : std::optional<std::string>();
  }
  update.fields.pinned = request.pinned;
  update.fields.archived = request.archived;
  update.fields.group_color = column_change(request.group_color);
  update.fields.group_name = column_change(request.group_name);
  update.title_locked = request.title_locked;
  auto updated = core::update_session_meta(core, request.session_id, update);
  if (!updated)
    return std::unexpected(
        from_backend_error(core::session_op_rpc_error(updated.error())));
  if (!*updated)
    return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(session_view(**updated));
}

} // namespace agent_session_methods_detail

namespace asm_detail = agent_session_methods_detail;
using device_agent::RpcError;

AgentBackend::Op<std::vector<nlohmann::json>>
AgentBackend::list_rpc_sessions() {
  if (!config_.core)
    co_return std::unexpected(not_available_in_build(
        asm_detail::kSessionStoreFeature, "session.list"));
  auto job = db::run_db_job(
      [&]() -> std::expected<std::vector<nlohmann::json>, RpcError> {
        // Imported sessions carry their legacy origin id.
        auto found = core::list_sessions_with_origins(*config_.core);
        if (!found)
          return std::unexpected(asm_detail::store_error(found.error()));
        std::vector<nlohmann::json> views;
        views.reserve(found->size());
        for (const auto &record : *found)
          views.push_back(asm_detail::session_view(record));
        return views;
      });
  co_return co_await std::move(job);
}

AgentBackend::Op<std::optional<nlohmann::json>>
AgentBackend::get_rpc_session(std::string session_id) {
  if (!config_.core)
    co_return std::unexpected(not_available_in_build(
        asm_detail::kSessionStoreFeature, "session.get"));
  auto job = db::run_db_job(
      [&]() -> std::expected<std::optional<nlohmann::json>, RpcError> {
        auto found = core::core_find_session(*config_.core, session_id);
        if (!found)
          return std::unexpected(
              asm_detail::store_error(std::move(found.error())));
        if (!*found)
          return std::optional<nlohmann::json>();
        return std::optional<nlohmann::json>(
            asm_detail::session_view(**found));
      });
  co_return co_await std::move(job);
}

AgentBackend::Op<nlohmann::json>
AgentBackend::create_rpc_session(device_agent::SessionCreateRequest request) {
  if (!config_.core) {
    co_return std::unexpected(not_available_in_build(
        asm_detail::kSessionStoreFeature, "session.create"));
  }
  auto job = db::run_db_job(
      [&] { return asm_detail::create_session_sync(*config_.core, request); });
  co_return co_await std::move(job);
}

AgentBackend::Op<std::optional<nlohmann::json>>
AgentBackend::update_rpc_session(device_agent::SessionUpdateRequest request) {
  if (!config_.core) {
    co_return std::unexpected(not_available_in_build(
        asm_detail::kSessionStoreFeature, "session.update"));
  }
  const auto live_runs = request.work_dir.is_absent()
                             ? std::vector<std::string>()
                             : list_active_rpc_runs();
  auto job = db::run_db_job([&] {
    return asm_detail::update_session_sync(*config_.core, live_runs, request);
  });
  co_return co_await std::move(job);
}

AgentBackend::Op<bool>
AgentBackend::delete_rpc_session(std::string session_id) {
  if (!config_.core)
    co_return std::unexpected(not_available_in_build(
        asm_detail::kSessionStoreFeature, "session.delete"));
  // Deletion removes files as well as rows: the whole of it runs where
  // blocking is allowed, never on a runtime worker.
  auto job = db::run_db_job([&]() -> std::expected<bool, RpcError> {
    auto found = core::core_get_session(*config_.core, session_id);
    if (!found)
      return std::unexpected(asm_detail::store_error(std::move(found.error())));
    if (!*found)
      return false;
    auto busy = core::session_has_active_run(
        *config_.core, list_active_rpc_runs(), session_id);
    if (!busy)
      return std::unexpected(
          asm_detail::from_backend_error(std::move(busy.error())));
    if (*busy)
      return std::unexpected(asm_detail::from_backend_error(
          core::active_run_rpc_error(core::kDeleteActionWord)));
    if (auto deleted = core::delete_session(*config_.core, session_id);
        !deleted)
      return std::unexpected(asm_detail::from_backend_error(
          core::session_op_rpc_error(deleted.error())));
    return true;
  });
  co_return co_await std::move(job);
}

AgentBackend::Op<std::vector<device_agent::RpcMessageView>>
AgentBackend::list_rpc_session_messages(
    device_agent::SessionMessagesRequest request) {
  if (!config_.core) {
    co_return std::unexpected(not_available_in_build(
        asm_detail::kSessionStoreFeature, "session.messages"));
  }
  // Without a limit the whole visible history; a cursor needs both of its
  // halves, and half a cursor asks for the newest page.
  std::optional<core::MessagePageRequest> page;
  if (request.limit) {
    page.emplace();
    page->limit = *request.limit;
    if (request.before_created_at && request.before_id)
      page->before = repos::MessagePageCursor{*request.before_created_at,
                                              *request.before_id};
  }
  auto job = db::run_db_job(
      [&]() -> std::expected<std::vector<device_agent::RpcMessageView>,
                             RpcError> {
        auto messages =
            core::get_session_messages(*config_.core, request.session_id, page);
        if (!messages)
          return std::unexpected(
              asm_detail::store_error(std::move(messages.error())));
        std::vector<device_agent::RpcMessageView> views;
        views.reserve(messages->size());
        for (auto &message : *messages)
          views.push_back(message_view(std::move(message)));
        return views;
      });
  co_return co_await std::move(job);
}

} // namespace hadrel::app
