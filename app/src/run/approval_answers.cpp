#include <hadrel_lib/run/approval_answers.hpp>

#include <hadrel_agent_runtime/approval.hpp>
#include <hadrel_agent_runtime/question_registry.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_db/db_bridge.hpp>
#include <hadrel_db/transaction.hpp>
#include <hadrel_lib/host/agent_backend.hpp>
#include <hadrel_repos/permission_rules.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app {
namespace approval_answers_detail {

using agent_runtime::ApprovalRequest;
using agent_runtime::RememberScope;
using agent_runtime::RuntimeError;

constexpr std::int32_t kInternalError = -32603;
constexpr std::string_view kFolderGrantCode = "APPROVAL_FOLDER_NOT_AVAILABLE";

// Whether the answer would widen the run's sandbox by a folder.
bool grants_a_folder(const device_agent::ApprovalResolveRequest& answer, const ApprovalRequest& request) {
  if (!answer.approved) return false;
  if (answer.authorize_folder && !util::is_blank(*answer.authorize_folder)) return true;
  return request.kind == "external_path" && !agent_runtime::collect_request_paths(request.metadata).empty();
}

std::expected<void, RuntimeError> store_rule(core::CoreState& core, const ApprovalRequest& request,
                                             RememberScope scope, bool approved) {
  if (scope == RememberScope::none) return {};
  const std::string_view action = approved ? "allow" : "deny";
  return db::run_db_call([&]() -> std::expected<void, RuntimeError> {
    auto lock = core::core_db_lock(core);
    auto& conn = lock.connection();
    auto failed = [](const db::DbError& error) { return std::unexpected(RuntimeError{"DB_ERROR", error.text()}); };
    auto tx = db::DbTransaction::begin(conn);
    if (!tx) return failed(tx.error());
    auto saved = scope == RememberScope::always
                     ? repos::save_permission_rule(conn, request.tool, action)
                     : repos::save_scoped_permission_rule(conn, request.session_id, request.tool, action);
    if (!saved) return failed(saved.error());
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
    // Folders are granted to the run's sandbox, which this build does not have.
    if (d::grants_a_folder(request, pending)) {
      return std::unexpected(agent_runtime::RuntimeError{std::string(d::kFolderGrantCode), ""});
    }
    if (scope != agent_runtime::RememberScope::none && !core) {
      return std::unexpected(agent_runtime::RuntimeError{"DB_ERROR", "main store is not open"});
    }
    return d::store_rule(*core, pending, scope, approved);
  };
  auto resolved = agent_runtime::resolve_pending_approval(
      request.request_id, agent_runtime::ShellApprovalAnswer{request.approved, request.always, request.session},
      remember);
  if (resolved) return *resolved;
  if (resolved.error().code == d::kFolderGrantCode) {
    return std::unexpected(not_available_in_build("granting approval folders to a run's sandbox", "approval.resolve"));
  }
  return std::unexpected(device_agent::RpcError{d::kInternalError, resolved.error().message, std::nullopt});
}

std::expected<bool, device_agent::RpcError> answer_question_request(std::string_view request_id,
                                                                    std::string_view answer) {
  return db::run_db_call([&] { return agent_runtime::submit_question_answer(request_id, answer); });
}

}  // namespace hadrel::app
