// What the permission decision asks of the shell risk policy: whether a call
// needs approval under the run's sandbox setting, which paths a request
// targets, the refusal text of an earlier denial and the sandbox hint of a
// refusal. The policy itself is resolved with the run's sandbox; until it is
// available in this build every answer is NOT_AVAILABLE_IN_BUILD and the
// caller decides conservatively (asks the user, keeps the text).
//
// Implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::agent_core {

// The run's sandbox setting: the two policy inputs of the risk check and the sandbox level 0..3.
// `policy` is the run's permission mode as `parse_agent_mode_alias` numbers it.
struct RunSandboxSetting {
  std::uint8_t policy = 0;
  std::uint8_t scope = 0;
  std::uint8_t level = 0;
  bool operator==(const RunSandboxSetting&) const = default;
};

struct ApprovalPolicyError {
  std::string code;
  std::string message;
};

template <class T>
using ApprovalPolicyResult = std::expected<T, ApprovalPolicyError>;

class ApprovalPolicy {
 public:
  virtual ~ApprovalPolicy() = default;
  // The risk tier counts at most 3.
  virtual ApprovalPolicyResult<bool> needs_approval(const RunSandboxSetting& sandbox, std::uint8_t risk_tier,
                                                    bool access_flag, std::string_view permission_key) const = 0;
  virtual ApprovalPolicyResult<std::vector<std::string>> derive_target_paths(std::string_view permission_key,
                                                                             const nlohmann::json& metadata,
                                                                             std::string_view work_dir) const = 0;
  // The refusal text when this key with this tool was refused earlier in the run.
  virtual ApprovalPolicyResult<std::optional<std::string>> denied_tool_message(
      const std::set<std::string>& denied_targets, std::string_view permission_key,
      std::string_view tool_name) const = 0;
  virtual ApprovalPolicyResult<std::string> annotate_sandbox_hint(std::string_view text,
                                                                  std::string_view sandbox_profile_label,
                                                                  std::string_view permission_key) const = 0;
};

// Answers NOT_AVAILABLE_IN_BUILD to everything.
std::shared_ptr<const ApprovalPolicy> unavailable_approval_policy();

// Whether a call needs approval follows the permission mode policy for the
// setting's mode, the call's risk tier and key (the access flag exempts file
// keys from the file rule); the other answers are NOT_AVAILABLE_IN_BUILD.
std::shared_ptr<const ApprovalPolicy> mode_approval_policy();

}  // namespace hadrel::agent_core
