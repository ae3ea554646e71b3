// The risk verdict of a shell command line: a permission key, an action kind,
// a Chinese label and a level from R0 (read-only) to R3 (dangerous), decided
// by an ordered list of tests over the normalised command. Keeps no state;
// reads the file system to canonicalise paths and the written-files registry.
#pragma once

#include <cstdint>
#include <string_view>

#include <hadrel_agent_core/shell/risk_normalize.hpp>

namespace hadrel::agent_core {

struct ShellRiskVerdict {
  std::string_view permission_key;  // "shell:workspace_safe", "shell:dangerous", ...
  std::string_view kind;            // "bash", "package_install", "delete", "edit"
  std::string_view label;
  std::uint8_t level = 0;           // R0..R3
  bool operator==(const ShellRiskVerdict&) const = default;
};

// The nineteen verdicts, V1..V19 in the order of the decision list's table.
namespace shell_verdicts {
inline constexpr ShellRiskVerdict kTooDeep{"shell:dangerous", "bash", "命令包装层数超过可检查范围", 3};
inline constexpr ShellRiskVerdict kSystemQuery{"shell:workspace_safe", "bash", "本机系统设置查询", 0};
inline constexpr ShellRiskVerdict kDangerousSubstitution{"shell:dangerous", "bash", "命令位危险替换", 3};
inline constexpr ShellRiskVerdict kSessionArtifactDelete{"shell:workspace_safe", "bash", "删除本会话产物", 1};
inline constexpr ShellRiskVerdict kUserDelete{"fs.delete:user", "delete", "用户要求删除", 1};
inline constexpr ShellRiskVerdict kHighRisk{"shell:dangerous", "bash", "高危命令", 3};
inline constexpr ShellRiskVerdict kReadOnlyProbe{"shell:workspace_safe", "bash", "只读探查", 0};
inline constexpr ShellRiskVerdict kReadOnly{"shell:workspace_safe", "bash", "只读命令", 0};
inline constexpr ShellRiskVerdict kCompound{"shell:generic", "bash", "含管道/链式的命令", 2};
inline constexpr ShellRiskVerdict kWorkspaceScript{"shell:workspace_safe", "bash", "工作区脚本", 1};
inline constexpr ShellRiskVerdict kManagedPackage{"shell:managed_package", "package_install", "托管运行时装包", 1};
inline constexpr ShellRiskVerdict kPackageInstall{"shell:package_install", "package_install", "安装软件包", 2};
inline constexpr ShellRiskVerdict kBuildOrTest{"shell:workspace_safe", "bash", "工作区构建/测试", 1};
inline constexpr ShellRiskVerdict kFileTidy{"shell:workspace_safe", "bash", "工作区整理", 1};
inline constexpr ShellRiskVerdict kGitWrite{"shell:workspace_safe", "bash", "工作区 git 写", 1};
inline constexpr ShellRiskVerdict kGeneric{"shell:generic", "bash", "命令执行", 2};
inline constexpr ShellRiskVerdict kSandboxedInline{"shell:workspace_safe", "bash", "OS 沙箱内工作区命令", 1};
inline constexpr ShellRiskVerdict kExternalWrite{"fs.write:external", "edit", "写入工作区外用户文件", 2};
inline constexpr ShellRiskVerdict kSystemWrite{"shell:dangerous", "bash", "写入系统路径", 3};
}  // namespace shell_verdicts

// Callers outside the classifier pass `system_query` true and depth 0.
ShellRiskVerdict classify_shell_risk(std::string_view command, const ShellRiskContext& context, bool system_query = true,
                                     unsigned depth = 0);

}  // namespace hadrel::agent_core
