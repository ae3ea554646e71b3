#include <hadrel_agent_core/sandbox/approval_policy.hpp>

namespace hadrel::agent_core {
namespace approval_policy_detail {

std::unexpected<ApprovalPolicyError> not_available() {
  return std::unexpected(ApprovalPolicyError{"NOT_AVAILABLE_IN_BUILD",
                                             "the shell risk policy is not available in this build"});
}

class UnavailableApprovalPolicy final : public ApprovalPolicy {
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

}  // namespace approval_policy_detail

std::shared_ptr<const ApprovalPolicy> unavailable_approval_policy() {
  static const auto instance = std::make_shared<const approval_policy_detail::UnavailableApprovalPolicy>();
  return instance;
}

}  // namespace hadrel::agent_core
