// Binding a command to the skills of its run: skill-relative script paths
// (skills/<skill>/...) rewritten to the real skill directories, the skill-root
// placeholders replaced, and the child given the skill's environment (its
// root, a private data directory, the variables the user configured for the
// skill, the browser skills may drive) on top of the managed runtime
// environment. Never fails: what cannot be bound stays as written.
#pragma once

#include <string>
#include <string_view>

#include <hadrel_tools_core/types/tool_context.hpp>

namespace hadrel::hooks {
struct ChildCommand;
}  // namespace hadrel::hooks

namespace hadrel::app::shell_tool {

// A skill path is replaced only when it does not exist under `work_dir` and
// exactly one bound root holds it.
std::string bind_skill_root(std::string_view command, std::string_view work_dir, const tools_core::ToolContext& context);

// The managed runtime environment, the skill variables, `HADREL_BROWSER_BIN`
// and, always, the host's stdio credentials removed.
void apply_skill_environment(hooks::ChildCommand& child, const tools_core::ToolContext& context);

}  // namespace hadrel::app::shell_tool
