#include <hadrel_lib/run/approval_answers.hpp>

#include <hadrel_agent_core/sandbox/path_rules.hpp>
#include <hadrel_agent_core/sandbox/user_path_grant.hpp>
#include <hadrel_agent_core/sandbox/tool_path_access.hpp>
#include <hadrel_agent_runtime/approval.hpp>
#include <hadrel_agent_runtime/question_registry.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_db/db_bridge.hpp>
#include <hadrel_db/transaction.hpp>
#include <hadrel_lib/host/agent_backend.hpp>
#include <hadrel_lib/host/credential_secret_store.hpp>
#include <hadrel_repos/permission_rules.hpp>
#include <hadrel_repos/settings_updates.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_repos/system_settings_document.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/text.hpp>

#include <algorithm>
#include <filesystem>

namespace hadrel::app {
namespace approval_answers_detail {

using agent_runtime::ApprovalRequest;
using agent_runtime::RememberScope;
using agent_runtime::RuntimeError;

constexpr std::int32_t kInternalError = -32603;

constexpr std::string_view kTooBroadText = "授权根过宽（盘符或用户主目录）";
constexpr std::string_view kMismatchText = "授权目录不属于当前审批路径（approval-folder-mismatch）";
constexpr std::string_view kNoPolicyText = "运行已结束或未登记沙箱策略，请重新发起任务后再授权";

RuntimeError folder_error(std::string text) { return RuntimeError{"APPROVAL_FOLDER", std::move(text)}; }

// The folders the request's paths stand for, canonical and each once.
std::expected<std::vector<std::string>, RuntimeError> candidate_folders(const ApprovalRequest& request) {
  const auto kind = agent_runtime::request_target_kind(request.metadata);
  std::vector<std::string> out;
  for (const auto& path : agent_runtime::collect_request_paths(request.metadata)) {
    bool is_dir = kind == agent_runtime::RequestTargetKind::directory;
    if (kind == agent_runtime::RequestTargetKind::undetermined) {
      std::error_code ec;
      is_dir = std::filesystem::is_directory(path, ec);
    }
    std::string folder = path;
    if (!is_dir) {
      const auto parent = std::filesystem::path(path).parent_path();
      if (!parent.empty()) folder = parent.string();
    }
    auto identity = agent_core::canonicalize_grant_path(folder);
    if (!identity) return std::unexpected(folder_error(identity.error()));
    if (agent_core::is_grant_root_too_broad(identity->canonical)) return std::unexpected(folder_error(std::string(kTooBroadText)));
    if (std::find(out.begin(), out.end(), identity->canonical) == out.end()) out.push_back(identity->canonical);
  }
  return out;
}

// The folder an approval grants to the run's sandbox, or none.
std::expected<std::optional<std::string>, RuntimeError> approval_folder(const ApprovalRequest& request,
                                                                       const std::optional<std::string>& asked) {
  auto candidates = candidate_folders(request);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  if (!asked || util::is_blank(*asked)) {
    if (request.kind == "external_path" && !candidates->empty()) return candidates->front();
    return std::optional<std::string>{};
  }
  auto identity = agent_core::canonicalize_grant_path(*asked);
  if (!identity) return std::unexpected(folder_error(identity.error()));
  for (const auto& candidate : *candidates) {
    if (candidate == identity->canonical) return candidate;
  }
  return std::unexpected(folder_error(std::string(kMismatchText)));
}

// Appends the folder to the stored `authorizedFolders` unless an equal path is listed.
db::DbStatus record_authorized_folder(db::DbConnection& conn, const std::string& folder) {
  std::vector<std::string> folders;
  auto stored = repos::get_setting_value(conn, "system");
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) {
    auto settings = repos::deserialize_system_settings(**stored);
    if (settings) folders = settings->authorized_folders;
  }
  if (std::find(folders.begin(), folders.end(), folder) != folders.end()) return {};
  folders.push_back(folder);
  CredentialSecretStore secrets;
  auto updated = repos::update_system_settings(conn, "", nlohmann::ordered_json{{"authorizedFolders", folders}}, secrets);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

std::expected<void, RuntimeError> store_answer(const core::CoreState& core, const ApprovalRequest& request,
                                               RememberScope scope, bool approved,
                                               const std::optional<std::string>& folder) {
  if (scope == RememberScope::none && !folder) return {};
  const std::string_view action = approved ? "allow" : "deny";
  return db::run_db_call([&]() -> std::expected<void, RuntimeError> {
    auto lock = core::core_db_lock(core);
    auto& conn = lock.connection();
    auto failed = [](const db::DbError& error) { return std::unexpected(RuntimeError{"DB_ERROR", error.text()}); };
    auto tx = db::DbTransaction::begin(conn);
    if (!tx) return failed(tx.error());
    if (scope != RememberScope::none) {
      auto saved = scope == RememberScope::always
                       ? repos::save_permission_rule(conn, request.tool, action)
                       : repos::save_scoped_permission_rule(conn, request.session_id, request.tool, action);
      lock.note_permission_rules_changed();
      if (!saved) return failed(saved.error());
    }
    if (folder) {
      if (auto recorded = record_authorized_folder(conn, *folder); !recorded) return failed(recorded.error());
    }
    if (auto committed = tx->commit(); !committed) return failed(committed.error());
    return {};
  });
}

}  // namespace approval_answers_detail

std::expected<bool, device_agent::RpcError> resolve_approval_request(
    const device_agent::ApprovalResolveRequest& request, const std::shared_ptr<core::CoreState>& core) {
  namespace d = approval_answers_detail;
  auto remember = [&](const agent_runtime::ApprovalRequest& pending, agent_runtime::RememberScope scope,
                      bool approved) -> std::expected<void, agent_runtime::RuntimeError> {
    std::optional<std::string> folder;
    std::shared_ptr<const agent_core::SandboxPolicy> policy;
    if (approved) {
      auto chosen = d::approval_folder(pending, request.authorize_folder);
      if (!chosen) return std::unexpected(std::move(chosen.error()));
      folder = std::move(*chosen);
      if (folder) {
        policy = agent_core::registered_run_sandbox(pending.run_id);
        if (!policy) return std::unexpected(d::folder_error(std::string(d::kNoPolicyText)));
        if (policy->config_error) {
          return std::unexpected(d::folder_error(policy->config_error->first + ": " + policy->config_error->second));
        }
      }
    }
    if ((scope != agent_runtime::RememberScope::none || folder) && !core) {
      return std::unexpected(agent_runtime::RuntimeError{"DB_ERROR", "main store is not open"});
    }
    if (auto stored = d::store_answer(*core, pending, scope, approved, folder); !stored) return stored;
    // The running run can use the folder from here on.
    if (folder) agent_core::add_user_path_grant(policy->user_path_grants, *folder);
    return {};
  };
  auto resolved = agent_runtime::resolve_pending_approval(
      request.request_id, agent_runtime::ShellApprovalAnswer{request.approved, request.always, request.session},
      remember);
  if (resolved) return *resolved;
  return std::unexpected(device_agent::RpcError{d::kInternalError, resolved.error().message, std::nullopt});
}

void remember_approval_decision(const core::CoreState& core, const agent_runtime::ApprovalRequest& request,
                                const agent_runtime::ApprovalDecision& decision) {
  namespace d = approval_answers_detail;
  const auto scope = decision.remember_always ? agent_runtime::RememberScope::always
                     : decision.session_wide  ? agent_runtime::RememberScope::session
                                              : agent_runtime::RememberScope::none;
  if (scope == agent_runtime::RememberScope::none) return;
  if (auto stored = d::store_answer(core, request, scope, decision.allowed, std::nullopt); !stored) {
    util::logger("tolvane::agent")
        ->warn("approval rule not stored request_id={} error={}", request.request_id, stored.error().message);
  }
}

std::expected<bool, device_agent::RpcError> answer_question_request(std::string_view request_id,
                                                                    std::string_view answer) {
  return db::run_db_call([&] { return agent_runtime::submit_question_answer(request_id, answer); });
}

}  // namespace hadrel::app
