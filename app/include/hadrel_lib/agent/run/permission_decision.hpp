// The permission decision of one tool call: the fields of its permission
// profile that the decision reads, the combination of a stored rule, the risk
// policy's answer, the approval-required flag, a session grant and the
// sandboxed-external-write exception into allow, deny or ask, and the stored
// rule lookup. The whole decision with its request is permission_request.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <hadrel_lib/agent/run/run_task_state.hpp>
#include <hadrel_tools_core/types/tool_records.hpp>

namespace hadrel::app::agent_run {

// The profile as the decision reads it; the profile's tool-name field carries the permission key.
struct CallPermission {
  std::string permission_key;
  std::string edit_class;
  std::string description;
  nlohmann::json metadata;
  std::uint8_t risk_tier = 0;  // above 3 counts as 3
  bool read_only = false;
  bool parallel_safe = false;
  bool approval_required = false;
  bool approval_persistable = true;
  bool access_flag = false;          // the in-workspace flag the risk policy reads
  bool unattended_exemption = false;
};

CallPermission call_permission(const tools_core::ToolPermissionProfile& profile);

enum class PermissionVerdict : std::uint8_t { allow, deny, ask };

struct DecisionInputs {
  std::optional<std::string> stored_rule;  // "allow", "deny" or another word
  bool policy_needs_approval = true;
  bool approval_required = false;  // the profile's flag or an approval forced by a hook
  bool session_grant = false;
  bool sandboxed_external_write = false;
};

// The combined decision table.
PermissionVerdict combined_permission_decision(const DecisionInputs& inputs);

// The access flag with the key "fs.write:external", an edit class other than
// "sensitive_name", and a sandbox level of 1 to 3.
bool sandboxed_external_write(const CallPermission& permission, const agent_core::RunSandboxSetting& sandbox);

// The risk policy's answer; when the policy is not available the call counts
// as one that needs approval.
bool policy_needs_approval(const RegularTaskState& state, const CallPermission& permission);

// The stored rule for the key in the run's session; a failed lookup counts as none.
// The rules are read from the store once and kept until a rule is saved or removed.
boost::asio::awaitable<std::optional<std::string>> lookup_stored_rule(const RegularTaskState& state,
                                                                      std::string permission_key);

}  // namespace hadrel::app::agent_run
