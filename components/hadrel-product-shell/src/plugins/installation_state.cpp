#include <hadrel_product_shell/plugins/installation_state.hpp>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <hadrel_product_shell/plugins/component_kinds.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::product_shell::plugins {
namespace installation_state_detail {

constexpr std::size_t kMaxHostScopeBytes = 512;

bool is_permission_digest(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace installation_state_detail

namespace isd = installation_state_detail;

bool grant_summary_verified(std::string_view grant_summary_json, std::string_view revision_digest,
                            std::string_view selected_components_json) {
  nlohmann::json grant;
  try {
    grant = nlohmann::json::parse(grant_summary_json);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  if (!grant.is_object()) return false;
  const auto package = grant.find("packageDigest");
  if (package == grant.end() || !package->is_string() || package->get_ref<const std::string&>() != revision_digest) {
    return false;
  }
  const auto permission = grant.find("permissionDigest");
  if (permission == grant.end() || !isd::is_permission_digest(*permission)) return false;
  const auto selected = grant.find("selectedComponents");
  if (selected == grant.end()) return false;
  auto granted = component_kinds_from_json(*selected);
  auto stored = parse_component_kinds(selected_components_json);
  if (!granted || !stored) return false;
  return normalize_component_set(std::move(*granted)) == normalize_component_set(std::move(*stored));
}

std::expected<PluginInstallationState, repos::PluginLedgerError> resolve_plugin_installation_state(
    db::DbConnection& conn, const std::optional<std::string>& workspace_id,
    const repos::PluginInstallationRecord& installation) {
  PluginInstallationState state;
  state.installation = installation;
  const std::optional<std::string>& active_id = installation.active_revision_id;
  if (active_id) {
    auto revision = repos::get_plugin_revision(conn, installation.installation_id, *active_id);
    if (!revision) return std::unexpected(std::move(revision.error()));
    state.active_revision = std::move(*revision);
  }
  if (workspace_id) {
    auto activation = repos::get_plugin_activation(conn, installation.installation_id, *workspace_id);
    if (!activation) return std::unexpected(std::move(activation.error()));
    state.activation = std::move(*activation);
  }
  bool verified = false;
  if (state.activation) {
    const repos::PluginActivationRecord& activation = *state.activation;
    state.revision_matches = active_id && *active_id == activation.revision_id;
    auto granted_revision = repos::get_plugin_revision(conn, installation.installation_id, activation.revision_id);
    if (!granted_revision) return std::unexpected(std::move(granted_revision.error()));
    if (*granted_revision) {
      verified = grant_summary_verified(activation.grant_summary_json, (*granted_revision)->digest,
                                        activation.selected_components_json);
    }
  }
  state.active = installation.desired_state == "enabled" && state.activation && verified && state.revision_matches &&
                 state.activation->enabled;
  return state;
}

std::expected<std::vector<PluginInstallationState>, repos::PluginLedgerError> resolve_plugin_installation_states(
    db::DbConnection& conn, const std::optional<std::string>& workspace_id,
    const std::vector<repos::PluginInstallationRecord>& installations) {
  std::vector<PluginInstallationState> states;
  states.reserve(installations.size());
  for (const auto& installation : installations) {
    auto state = resolve_plugin_installation_state(conn, workspace_id, installation);
    if (!state) return std::unexpected(std::move(state.error()));
    states.push_back(std::move(*state));
  }
  return states;
}

std::expected<void, PluginError> check_host_scope(std::string_view field, std::string_view value) {
  bool ok = value.size() <= isd::kMaxHostScopeBytes && !util::is_blank(value);
  for (std::size_t pos = 0; ok && pos < value.size();) {
    const char32_t cp = util::next_code_point(value, pos);
    ok = cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F);
  }
  if (ok) return {};
  return std::unexpected(PluginError{"PLUGIN_INVALID_REQUEST", std::string(field) + " must be a non-empty bounded host scope"});
}

db::DbResult<std::int64_t> checked_unix_seconds(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return std::unexpected(db::DbError::message(std::string(kClockOutOfRangeText)));
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

db::DbResult<std::int64_t> utc_now_checked() { return checked_unix_seconds(std::chrono::system_clock::now()); }

}  // namespace hadrel::product_shell::plugins
