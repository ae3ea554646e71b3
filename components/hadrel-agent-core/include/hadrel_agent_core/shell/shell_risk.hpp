// Shell risk by mode and platform: the label under which a plan-mode run keeps
// its permission mode, the deny/allow/ask verdict of the tool dispatch, and
// the recognition of commands that only launch a graphical program. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::agent_core {

enum class PermissionVerdict : std::uint8_t { deny = 0, allow = 1, ask = 2 };

std::string permission_mode_label(std::string_view run_mode, std::string_view mode_text);

PermissionVerdict permission_verdict(std::optional<std::string_view> rule_word, bool approval_required,
                                     bool approval_forced, bool allowed_for_session, bool external_write_exception);

// Trimmed, outer quotes removed, first part, last path part, lower case, ".exe"-like suffix dropped.
std::string program_word(std::string_view word);
bool is_start_word(std::string_view word);
bool start_runs_in_background(std::string_view start_word, const std::vector<std::string>& following);

// `platform`: "windows", "macos", "linux", "freebsd", "openbsd" or "netbsd".
bool is_gui_launch_command(std::string_view platform, std::string_view command);
bool is_gui_launch_any_platform(std::string_view command);
// The platform name of this build.
std::string_view current_platform_name() noexcept;

}  // namespace hadrel::agent_core
