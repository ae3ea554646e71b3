#include <hadrel_lib/agent/run/permission_decision.hpp>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <hadrel_core/core_state.hpp>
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

struct StoredRuleCopy {
  std::mutex mutex;
  std::optional<std::uint64_t> revision;  // none: not read yet, or the last read failed
  std::vector<repos::StoredPermissionRule> rules;
};

std::shared_ptr<StoredRuleCopy> new_stored_rule_copy() { return std::make_shared<StoredRuleCopy>(); }

// The rules with the revision they were read at, both under the connection's
// lock; a named type, since a lambda written in a coroutine has no linkage and
// unity builds warn once the job's frame holds it.
struct StoredRuleJob {
  std::shared_ptr<core::CoreConnection> store;

  std::pair<std::uint64_t, db::DbResult<std::vector<repos::StoredPermissionRule>>> operator()(
      db::DbConnection& conn) const {
    const std::uint64_t revision = store->permission_rules_revision();
    return {revision, repos::read_permission_rules(conn)};
  }
};

// The copy's answer while no rule was saved or removed since it was read.
std::optional<std::optional<std::string>> rule_from_copy(StoredRuleCopy& copy, std::uint64_t revision,
                                                         std::string_view permission_key, std::string_view session) {
  std::lock_guard lock(copy.mutex);
  if (copy.revision != revision) return std::nullopt;
  return repos::match_permission_action(copy.rules, permission_key, session);
}

boost::asio::awaitable<std::optional<std::string>> lookup_stored_rule(const RegularTaskState& state,
                                                                      std::string permission_key) {
  StoredRuleCopy& copy = *state.stored_rules;
  if (auto kept = rule_from_copy(copy, state.store->permission_rules_revision(), permission_key, state.run.session_id)) {
    co_return std::move(*kept);
  }
  // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
  auto task = run_store_job(state.store, StoredRuleJob{state.store});
  auto read = co_await std::move(task);
  // A failed read counts as no rule and leaves nothing kept.
  if (!read.second) co_return std::nullopt;
  std::optional<std::string> action = repos::match_permission_action(*read.second, permission_key, state.run.session_id);
  std::lock_guard lock(copy.mutex);
  copy.revision = read.first;
  copy.rules = std::move(*read.second);
  co_return action;
}

}  // namespace hadrel::app::agent_run
