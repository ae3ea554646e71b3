// The permission mode policy: whether a run's permission mode needs the user's
// approval for a call of a given risk level and permission key, and the keys
// that count as high risk. Pure.
#pragma once

#include <cstdint>
#include <string_view>

namespace hadrel::agent_core {

// Permission modes as `parse_agent_mode_alias` numbers them.
enum class PermissionMode : std::uint8_t { restricted = 0, normal = 1, accept_edits = 2, auto_mode = 3, explore = 4 };

bool is_high_risk_permission_key(std::string_view key) noexcept;
// "fs.write:create" and "fs.write:artifact".
bool is_routine_create_key(std::string_view key) noexcept;
// `mode` is the mode number (values above 4 count as neither trusting nor explore);
// `level` above 3 counts as 3.
bool mode_requires_approval(std::uint8_t mode, std::uint8_t level, bool file_key_exempt, std::string_view key) noexcept;

}  // namespace hadrel::agent_core
