#include <hadrel_lib/agent/setup/lifecycle_hook_id.hpp>

#include <hadrel_util/text.hpp>

#include <hadrel_agent_core/profile/identifier_check.hpp>

#include <fmt/format.h>

namespace hadrel::app::agent_setup {

std::expected<LifecycleHookId, std::string> LifecycleHookId::create(std::string text) {
  if (auto defect = agent_core::validate_identifier(text)) {
    return std::unexpected(agent_core::fmt_identifier_error("lifecycle hook id", *defect));
  }
  return LifecycleHookId(std::move(text));
}


std::string LifecycleHookId::debug(bool alternate) const {
  if (alternate) return fmt::format("LifecycleHookId(\n    {},\n)", util::debug_quoted(text_));
  return fmt::format("LifecycleHookId({})", util::debug_quoted(text_));
}

std::string lifecycle_registry_error_debug(const LifecycleRegistryError& error) {
  if (const auto* dup = std::get_if<DuplicateHookId>(&error)) return fmt::format("DuplicateHookId({})", dup->id.debug());
  if (const auto* zero = std::get_if<ZeroTimeout>(&error)) {
    return fmt::format("ZeroTimeout {{ hook_id: {} }}", zero->hook_id.debug());
  }
  return "RegistrationOrderExhausted";
}

}  // namespace hadrel::app::agent_setup
