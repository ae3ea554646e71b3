#include <hadrel_lib/agent/run/permission_decision.hpp>

#include <algorithm>

#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_repos/permission_rules.hpp>

namespace hadrel::app::agent_run {

CallPermission call_permission(const tools_core::ToolPermissionProfile& profile) {
  CallPermission permission;
  permission.permission_key = profile.tool_name;
  permission.edit_class = profile.edit_class;
  permission.description = profile.description;
  permission.metadata = profile.details;
  permission.risk_tier = std::min<std::uint8_t>(profile.level, 3);
  permission.read_only = profile.read_only;
  permission.parallel_safe = profile.idempotent;
  permission.approval_required = profile.approval_always_required;
  permission.approval_persistable = profile.approval_rememberable;
  permission.access_flag = profile.on_user_behalf;
  permission.unattended_exemption = profile.read_effect;
  return permission;
}

PermissionVerdict combined_permission_decision(const DecisionInputs& inputs) {
  const bool approval_required = inputs.approval_required && !inputs.sandboxed_external_write;
  const bool pre_approved = inputs.session_grant || inputs.sandboxed_external_write || !inputs.policy_needs_approval;
  if (inputs.stored_rule == "deny") return PermissionVerdict::deny;
  if (inputs.stored_rule == "allow") return approval_required ? PermissionVerdict::ask : PermissionVerdict::allow;
  return (approval_required || !pre_approved) ? PermissionVerdict::ask : PermissionVerdict::allow;
}

bool sandboxed_external_write(const CallPermission& permission, const agent_core::RunSandboxSetting& sandbox) {
  return permission.access_flag && permission.permission_key == "fs.write:external" &&
         permission.edit_class != "sensitive_name" && sandbox.level >= 1 && sandbox.level <= 3;
}

bool policy_needs_approval(const RegularTaskState& state, const CallPermission& permission) {
  auto answer = state.approval_policy->needs_approval(state.run.sandbox, permission.risk_tier, permission.access_flag,
                                                      permission.permission_key);
  return answer.value_or(true);
}

// The store job of a stored-rule lookup; a named type, since a lambda written in
// a coroutine has no linkage and unity builds warn once the job's frame holds it.
struct StoredRuleJob {
  std::string key;
  std::string session;

  std::optional<std::string> operator()(db::DbConnection& conn) const {
    auto action = repos::find_permission_action(conn, key, session);
    return action ? *action : std::nullopt;
  }
};

boost::asio::awaitable<std::optional<std::string>> lookup_stored_rule(const RegularTaskState& state,
                                                                      std::string permission_key) {
  StoredRuleJob job{std::move(permission_key), state.run.session_id};
  // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
  auto task = run_store_job(state.store, std::move(job));
  co_return co_await std::move(task);
}

}  // namespace hadrel::app::agent_run
