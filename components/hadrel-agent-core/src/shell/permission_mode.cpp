#include <hadrel_agent_core/shell/permission_mode.hpp>

#include <algorithm>

namespace hadrel::agent_core {

namespace permission_mode_detail {

bool is_trusting(std::uint8_t mode) noexcept { return mode >= 1 && mode <= 3; }

bool is_routine_write_key(std::string_view key) noexcept {
  return key == "fs.write:create" || key == "fs.write:artifact" || key == "fs.write:modify";
}

}  // namespace permission_mode_detail

bool is_high_risk_permission_key(std::string_view key) noexcept {
  if (key == "shell:dangerous" || key == "shell:package_install" || key == "doom_loop" || key == "fs.write:external") {
    return true;
  }
  return key.starts_with("fs.delete:") && key != "fs.delete:artifact";
}

bool is_routine_create_key(std::string_view key) noexcept {
  return key == "fs.write:create" || key == "fs.write:artifact";
}

bool mode_requires_approval(std::uint8_t mode, std::uint8_t level, bool file_key_exempt, std::string_view key) noexcept {
  using namespace permission_mode_detail;
  const bool trusting = is_trusting(mode);
  const bool is_auto = mode == static_cast<std::uint8_t>(PermissionMode::auto_mode);
  level = std::min<std::uint8_t>(level, 3);
  if (key == "shell:managed_package") {
    if (level <= 1 && trusting) return false;
  } else if (is_routine_write_key(key)) {
    return !trusting;
  }
  if (is_high_risk_permission_key(key)) return !is_auto;
  if (mode == static_cast<std::uint8_t>(PermissionMode::explore)) return level != 0;
  const bool file_key = !file_key_exempt && (key.starts_with("fs.write:") || key.starts_with("fs.delete:"));
  switch (level) {
    case 0:
      return false;
    case 1:
      return file_key ? !is_auto : !trusting;
    case 2:
      return !trusting;
    default:
      return !is_auto;
  }
}

}  // namespace hadrel::agent_core
