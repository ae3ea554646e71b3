#include <fmt/format.h>

#include <hadrel_core/agent_backend_guards.hpp>
#include <hadrel_repos/settings_document.hpp>
#include <hadrel_repos/settings_updates.hpp>
#include <hadrel_types/shared_enums.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_util/utf8_lossy.hpp>

namespace hadrel::core {

namespace agent_backend_guards_detail {

constexpr std::string_view kActiveStatusRunSql =
    "SELECT 1 FROM agent_runs WHERE session_id = ? AND status IN ('accepted','queued','running','waiting_approval',"
    "'waiting_user','waiting_external','verifying','cancel_requested') LIMIT 1";

nlohmann::json active_run_data() { return nlohmann::json{{"code", kSessionHasActiveRunCode}}; }

BackendRpcError db_rpc_error(const db::DbError& error) {
  return BackendRpcError{kBackendInternalErrorCode, error.text(), std::nullopt};
}

std::string default_work_dir_text(const AgentBackendView& backend) {
  return util::utf8_lossy(backend.default_work_dir.string());
}

}  // namespace agent_backend_guards_detail

std::expected<bool, BackendRpcError> session_has_active_run(const CoreState& state,
                                                            const std::vector<std::string>& live_run_ids,
                                                            std::string_view session_id) {
  namespace d = agent_backend_guards_detail;
  auto lock = core_db_lock(state);
  if (!live_run_ids.empty()) {
    std::string placeholders;
    db::DbParams params{db::DbValue::text(std::string(session_id))};
    for (const auto& run_id : live_run_ids) {
      placeholders += placeholders.empty() ? "?" : ",?";
      params.push_back(db::DbValue::text(run_id));
    }
    const std::string sql =
        fmt::format("SELECT 1 FROM agent_runs WHERE session_id = ? AND run_id IN ({}) LIMIT 1", placeholders);
    auto live = lock->query_row(sql, std::move(params));
    if (!live) return std::unexpected(d::db_rpc_error(live.error()));
    if (*live) return true;
  }
  auto active = lock->query_row(d::kActiveStatusRunSql, {db::DbValue::text(std::string(session_id))});
  if (!active) return std::unexpected(d::db_rpc_error(active.error()));
  return active->has_value();
}

BackendRpcError active_run_rpc_error(std::string_view action) {
  return BackendRpcError{kBackendInternalErrorCode, session_has_active_run_text(action),
                         agent_backend_guards_detail::active_run_data()};
}

BackendRpcError session_op_rpc_error(std::string_view error_text) {
  BackendRpcError error{kBackendInternalErrorCode, std::string(error_text), std::nullopt};
  if (error_text.find(kSessionHasActiveRunCode) != std::string_view::npos)
    error.data = agent_backend_guards_detail::active_run_data();
  return error;
}

std::expected<void, BackendRpcError> persist_ui_language(const AgentBackendView& backend, std::string_view tag) {
  namespace d = agent_backend_guards_detail;
  const std::optional<std::string> code = types::normalize_language_code(tag);
  if (!code) return {};
  nlohmann::ordered_json patch = nlohmann::ordered_json::object();
  patch["language"] = *code;
  auto lock = core_db_lock(backend.core);
  auto updated = repos::update_preferences(lock.connection(), d::default_work_dir_text(backend), std::move(patch),
                                           backend.secrets);
  if (!updated) return std::unexpected(d::db_rpc_error(updated.error()));
  return {};
}

std::expected<std::pair<std::filesystem::path, std::filesystem::path>, std::string> resolve_backend_work_dir(
    const AgentBackendView& backend) {
  namespace d = agent_backend_guards_detail;
  auto settings = [&] {
    auto lock = core_db_lock(backend.core);
    return repos::load_settings_document(lock.connection(), d::default_work_dir_text(backend), backend.secrets);
  }();
  if (!settings) return std::unexpected(settings.error().text());
  const std::string_view stored = util::trim_unicode(settings->work_dir);
  std::filesystem::path work_dir =
      stored.empty() ? backend.default_work_dir : std::filesystem::path(std::string(stored));
  return std::pair{std::move(work_dir), backend.root_dir};
}

}  // namespace hadrel::core
