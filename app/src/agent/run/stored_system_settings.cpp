#include <hadrel_lib/agent/run/stored_system_settings.hpp>

#include <hadrel_core/core_state.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_repos/system_settings_document.hpp>

namespace hadrel::app::agent_run {

types::SystemSettings stored_system_settings(const std::shared_ptr<core::CoreConnection>& store) {
  types::SystemSettings settings = types::default_system_settings();
  if (!store) return settings;
  core::CoreDbLock lock(*store);
  auto stored = repos::get_setting_value(lock.connection(), "system");
  if (stored && *stored) {
    if (auto read = repos::deserialize_system_settings(**stored)) settings = std::move(*read);
  }
  return settings;
}

}  // namespace hadrel::app::agent_run
