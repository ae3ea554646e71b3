#include "settings_command_parts.hpp"

#include <fmt/format.h>

#include <hadrel_lib/host/credential_secret_store.hpp>
#include <hadrel_lib/settings/settings_port.hpp>
#include <hadrel_lib/settings/settings_view.hpp>
#include <hadrel_product_shell/velmora/catalog_prefetch.hpp>
#include <hadrel_repos/permission_rules.hpp>
#include <hadrel_repos/providers_repo.hpp>
#include <hadrel_types/provider_artwork.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::product_dispatch {

namespace settings_document_detail {

constexpr std::string_view kInvalidWorkspaceName = "工作空间名称包含无效字符";
constexpr std::size_t kMaxWorkspaceNameChars = 80;

// The view of a freshly loaded document.
CommandResult view_of(const core::CoreState& core, repos::SettingsDocument doc, repos::ProviderSecretStore& secrets) {
  auto view = settings::build_settings_view(std::move(doc), core, secrets);
  if (!view) return std::unexpected(view.error());
  return types::decorate_provider_icons(std::move(*view));
}

CommandResult reloaded_view(const std::shared_ptr<core::CoreState>& core) {
  auto doc = settings::load_settings(settings::command_settings_host(core));
  if (!doc) return std::unexpected(doc.error());
  CredentialSecretStore secrets;
  return view_of(*core, std::move(*doc), secrets);
}

bool forbidden_name_char(char32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  return std::u32string_view(U"\"*/:<>?\\|").find(cp) != std::u32string_view::npos;
}

}  // namespace settings_document_detail

const nlohmann::json& settings_section_value(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* member = args_member(args, key);
  return member != nullptr ? *member : args;
}

CommandResult run_get_settings(const std::shared_ptr<core::CoreState>& core) {
  using namespace settings_document_detail;
  auto doc = settings::load_settings(settings::command_settings_host(core));
  if (!doc) return std::unexpected(doc.error());
  CredentialSecretStore secrets;
  // Warms the gateway model list so the pickers opened next need not wait for it.
  if (auto key = secrets.local_credential(repos::kGatewayProviderId)) {
    product_shell::velmora::start_velmora_model_prefetch(*key);
  }
  settings::refresh_marketplace_settings(doc->system);
  return view_of(*core, std::move(*doc), secrets);
}

CommandResult run_update_settings(const std::shared_ptr<core::CoreState>& core, const nlohmann::json& args) {
  if (auto written = settings::apply_core_settings_update(settings::command_settings_host(core), args); !written) {
    return std::unexpected(written.error());
  }
  return settings_document_detail::reloaded_view(core);
}

CommandResult run_update_system(const std::shared_ptr<core::CoreState>& core, const nlohmann::json& args) {
  auto applied =
      settings::apply_system_settings_patch(settings::command_settings_host(core), settings_section_value(args, "system"));
  if (!applied) return std::unexpected(applied.error());
  return settings_document_detail::reloaded_view(core);
}

CommandResult run_update_section(const std::shared_ptr<core::CoreState>& core, std::string_view name,
                                 const nlohmann::json& args) {
  struct Row {
    std::string_view command;
    std::string_view key;
    settings::SettingsSection section;
  };
  static constexpr Row kRows[] = {
      {"update_profile", "profile", settings::SettingsSection::profile},
      {"update_preferences", "preferences", settings::SettingsSection::preferences},
      {"update_workbench", "workbench", settings::SettingsSection::workbench},
      {"update_tool_hooks", "rules", settings::SettingsSection::tool_hooks},
  };
  const auto row = std::ranges::find(kRows, name, &Row::command);
  if (row == std::end(kRows)) return std::unexpected(fmt::format("internal product_dispatch: unhandled {}", name));
  auto written = settings::write_settings_section(settings::command_settings_host(core), row->section,
                                                  settings_section_value(args, row->key));
  if (!written) return std::unexpected(written.error());
  return settings_document_detail::reloaded_view(core);
}

CommandResult run_update_computer_use(const std::shared_ptr<core::CoreState>& core, const nlohmann::json& args) {
  const settings::SettingsHost host = settings::command_settings_host(core);
  auto written = settings::write_settings_section(host, settings::SettingsSection::computer_use,
                                                  settings_section_value(args, "computerUse"));
  if (!written) return std::unexpected(written.error());
  auto doc = settings::load_settings(host);
  if (!doc) return std::unexpected(doc.error());
  settings::apply_computer_use_settings(doc->computer_use);
  auto snapshot = settings::masked_settings_snapshot(std::move(*doc));
  if (!snapshot) return std::unexpected(snapshot.error());
  return std::move(*snapshot);
}

bool is_valid_workspace_name(std::string_view name) {
  using namespace settings_document_detail;
  if (name == "." || name == ".." || !util::is_valid_utf8(name)) return false;
  const std::u32string points = util::code_points(name);
  return points.size() <= kMaxWorkspaceNameChars && std::ranges::none_of(points, forbidden_name_char);
}

CommandResult run_create_workspace(const std::shared_ptr<core::CoreState>& core, const nlohmann::json& args) {
  using namespace settings_document_detail;
  auto name = args_required_trimmed_str(args, "name");
  if (!name) return std::unexpected(name.error());
  if (!is_valid_workspace_name(*name)) return std::unexpected(std::string(kInvalidWorkspaceName));
  settings::HostSettingsPort port(settings::command_settings_host(core));
  auto created = port.create_workspace(*name);
  if (!created) return std::unexpected(created.error());
  const nlohmann::json path = created->is_object() ? created->value("path", nlohmann::json()) : nlohmann::json();
  auto view = reloaded_view(core);
  if (view && view->is_object()) {
    (*view)["path"] = path;
    (*view)["workDir"] = path;
  }
  return view;
}

CommandResult run_save_permission_rule(const core::CoreState& core, const nlohmann::json& args) {
  auto tool = args_required_trimmed_str(args, "tool");
  if (!tool) return std::unexpected(tool.error());
  auto action = args_required_trimmed_str(args, "action");
  if (!action) return std::unexpected(action.error());
  const std::string word = util::ascii_lower(*action);
  if (word != "allow" && word != "deny") return std::unexpected(std::string("action must be allow or deny"));
  const std::optional<std::string> session = args_opt_trimmed_str(args, "sessionId");
  const std::string key =
      session ? fmt::format("{}{}/{}", repos::kScopedPermissionRulePrefix, *session, *tool) : *tool;
  {
    auto lock = core::core_db_lock(core);
    auto saved = repos::save_permission_rule(lock.connection(), key, word);
    lock.note_permission_rules_changed();
    if (!saved) return std::unexpected(saved.error().text());
  }
  return nlohmann::json{{"tool", *tool},
                        {"action", word},
                        {"sessionId", session ? nlohmann::json(*session) : nlohmann::json()},
                        {"storageKey", key}};
}

CommandResult run_list_permission_rules(const core::CoreState& core) {
  auto lock = core::core_db_lock(core);
  auto rows = lock->query_rows("SELECT tool, action FROM permission_rules ORDER BY created_at DESC");
  if (!rows) return std::unexpected(rows.error().text());
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : *rows) {
    auto stored = row.get_string(0);
    if (!stored) return std::unexpected(stored.error().text());
    auto action = row.get_string(1);
    if (!action) return std::unexpected(action.error().text());
    const repos::PermissionRuleKey key = repos::parse_permission_rule_key(*stored);
    nlohmann::json rule{{"tool", key.pattern}, {"action", *action}};
    if (key.scope) {
      rule["sessionId"] = *key.scope;
      rule["storageKey"] = *stored;
    }
    out.push_back(std::move(rule));
  }
  return out;
}

CommandResult run_remove_permission_rule(const core::CoreState& core, const nlohmann::json& args) {
  std::optional<std::string> key = args_opt_trimmed_str(args, "tool");
  if (!key) {
    auto id = args_required_trimmed_str(args, "id");
    if (!id) return std::unexpected(id.error());
    key = std::move(*id);
  }
  auto lock = core::core_db_lock(core);
  auto deleted = lock->execute_cached_with("DELETE FROM permission_rules WHERE tool = ?", *key);
  lock.note_permission_rules_changed();
  if (!deleted) return std::unexpected(deleted.error().text());
  return nlohmann::json{{"ok", true}};
}

}  // namespace hadrel::app::product_dispatch
