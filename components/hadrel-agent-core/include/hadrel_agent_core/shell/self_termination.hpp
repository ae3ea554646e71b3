// The self-termination guard: a `taskkill` that names the running core's own
// image is refused before it starts. A pure text check on the command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hadrel::agent_core {

inline constexpr std::string_view kSelfTerminationRefusal =
    "拒绝执行：不能结束正在运行的 Tolvane 核心，迁移安装不能靠杀掉当前进程。";

// Trimmed, outer quotes removed, last path part, ASCII lower case, one
// ".exe", ".cmd", ".bat" or ".com" dropped when longer than it.
std::string normalise_image_name(std::string_view name);

// The refusal text, or none when the command may run. `own_image` is the
// running executable's file name (read from the system when not given).
std::optional<std::string> guard_self_termination(std::string_view command,
                                                  std::optional<std::string_view> own_image = std::nullopt);

}  // namespace hadrel::agent_core
