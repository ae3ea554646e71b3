// Resolution of the links a user may attach instead of a file: symbolic
// links, Windows shortcuts (.lnk), Internet shortcuts (.url), desktop
// launchers (.desktop) and macOS web clips (.webloc). Reads at most 64 KiB
// of a link file; a link that cannot be parsed gives nothing. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hadrel::agent_core {

struct ResolvedShortcut {
  std::string kind{};  // "Windows 快捷方式", "Internet 快捷方式", "符号链接", "桌面启动器", "macOS 网页剪辑"
  std::string link_path{};
  std::optional<std::string> target{};
  bool target_exists = false;
  std::optional<std::string> name{};
  std::optional<std::string> working_dir{};
  std::optional<std::string> arguments{};
  std::optional<std::string> note{};
  std::optional<std::string> local_target{};  // the target when it is a local file path
};

std::optional<ResolvedShortcut> resolve_shortcut(std::string_view path);

// The local file path of the shortcut's target, if it has one.
std::optional<std::string> shortcut_local_target(const ResolvedShortcut& shortcut);

// The last component's extension (1 to 8 characters) is desktop, webloc, lnk or url.
bool is_os_shortcut_path(std::string_view path);

// "image", "document", "text" or "other" by the lower-cased extension.
std::string_view attachment_kind_for_path(std::string_view path);

}  // namespace hadrel::agent_core
