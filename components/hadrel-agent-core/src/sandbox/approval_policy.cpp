#include <hadrel_agent_core/sandbox/approval_policy.hpp>

#include <hadrel_agent_core/shell/permission_mode.hpp>

namespace hadrel::agent_core {
namespace approval_policy_detail {

std::unexpected<ApprovalPolicyError> not_available() {
  return std::unexpected(ApprovalPolicyError{"NOT_AVAILABLE_IN_BUILD",
                                             "the shell risk policy is not available in this build"});
}

class UnavailableApprovalPolicy : public ApprovalPolicy {
 public:
  ApprovalPolicyResult<bool> needs_approval(const RunSandboxSetting&, std::uint8_t, bool,
                                            std::string_view) const override {
    return not_available();
  }
  ApprovalPolicyResult<std::vector<std::string>> derive_target_paths(std::string_view, const nlohmann::json&,
                                                                     std::string_view) const override {
    return not_available();
  }
  ApprovalPolicyResult<std::optional<std::string>> denied_tool_message(const std::set<std::string>&,
                                                                       std::string_view,
                                                                       std::string_view) const override {
    return not_available();
  }
  ApprovalPolicyResult<std::string> annotate_sandbox_hint(std::string_view, std::string_view,
                                                          std::string_view) const override {
    return not_available();
  }
};

// The approval answer comes from the permission mode policy; the other answers are not built yet.
class ModeApprovalPolicy final : public UnavailableApprovalPolicy {
 public:
  ApprovalPolicyResult<bool> needs_approval(const RunSandboxSetting& sandbox, std::uint8_t risk_tier, bool access_flag,
                                            std::string_view permission_key) const override {
    return mode_requires_approval(sandbox.policy, risk_tier, access_flag, permission_key);
  }
};

}  // namespace approval_policy_detail

std::shared_ptr<const ApprovalPolicy> unavailable_approval_policy() {
  static const auto instance = std::make_shared<const approval_policy_detail::UnavailableApprovalPolicy>();
  return instance;
}

std::shared_ptr<const ApprovalPolicy> mode_approval_policy() {
  static const auto instance = std::make_shared<const approval_policy_detail::ModeApprovalPolicy>();
  return instance;
}

}  // namespace hadrel::agent_core
