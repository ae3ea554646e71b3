#include <hadrel_lib/agent/setup/lifecycle_hook_id.hpp>

#include <hadrel_agent_core/profile/identifier_check.hpp>

#include <fmt/format.h>

namespace hadrel::app::agent_setup {

std::expected<LifecycleHookId, std::string> LifecycleHookId::create(std::string text) {
  if (auto defect = agent_core::validate_identifier(text)) {
    return std::unexpected(agent_core::fmt_identifier_error("lifecycle hook id", *defect));
  }
  return LifecycleHookId(std::move(text));
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string LifecycleHookId::debug(bool alternate) const {
  if (alternate) return fmt::format("LifecycleHookId(\n    {},\n)", debug_quoted(text_));
  return fmt::format("LifecycleHookId({})", debug_quoted(text_));
}

std::string lifecycle_registry_error_debug(const LifecycleRegistryError& error) {
  if (const auto* dup = std::get_if<DuplicateHookId>(&error)) return fmt::format("DuplicateHookId({})", dup->id.debug());
  if (const auto* zero = std::get_if<ZeroTimeout>(&error)) {
    return fmt::format("ZeroTimeout {{ hook_id: {} }}", zero->hook_id.debug());
  }
  return "RegistrationOrderExhausted";
}

}  // namespace hadrel::app::agent_setup
