#include <hadrel_lib/tools/shell/shell_context.hpp>

#include <filesystem>

#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>
#include <hadrel_agent_core/sandbox/sandbox_profile.hpp>
#include <hadrel_agent_core/sandbox/user_path_grant.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::shell_tool {

agent_core::ShellRiskContext shell_risk_context(const tools_core::ToolContext& context) {
  agent_core::ShellRiskContext risk;
  if (!context.work_dir.empty()) risk.work_dir = context.work_dir;
  risk.session_key = context.session_id;
  if (!context.data_dir.empty()) risk.extra_roots.push_back((std::filesystem::path(context.data_dir) / "runtimes").string());
  if (!util::is_blank(context.user_request)) risk.user_request_text = context.user_request;
  if (!context.sandbox || context.sandbox->mode == agent_core::SandboxMode::off) {
    risk.sandbox_mode = 2;
  } else {
    risk.extra_roots.insert(risk.extra_roots.end(), context.sandbox->extra_roots.begin(),
                            context.sandbox->extra_roots.end());
    risk.path_grants = context.sandbox->user_path_grants.snapshot();
    risk.sandbox_mode = context.sandbox->os_enforce ? 1 : 0;
  }
  return risk;
}

}  // namespace hadrel::app::shell_tool
