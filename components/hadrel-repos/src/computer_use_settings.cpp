#include <hadrel_repos/computer_use_settings.hpp>

#include <hadrel_repos/plan_spec_written_form.hpp>

#include <hadrel_util/text.hpp>

#include <algorithm>

#include "document_json.hpp"

namespace hadrel::repos {
namespace computer_use_settings_detail {

using document_json::Field;
using document_json::field;
using document_json::Json;
using document_json::Read;
using types::ComputerUseAllowedApp;
using types::ComputerUseSettings;
using types::ComputerUseSyntheticInputPolicy;

const std::vector<Field<ComputerUseAllowedApp>>& allowed_app_fields() {
  using document_json::read_bool;
  using document_json::read_opt_string;
  using document_json::read_string;
  static const std::vector<Field<ComputerUseAllowedApp>> fields = {
      field("id", &ComputerUseAllowedApp::id, read_string, true),
      field("name", &ComputerUseAllowedApp::name, read_string, true),
      field("enabled", &ComputerUseAllowedApp::enabled, read_bool),
      field("kind", &ComputerUseAllowedApp::kind, read_string),
      field("status", &ComputerUseAllowedApp::status, read_opt_string),
      field("detail", &ComputerUseAllowedApp::detail, read_opt_string),
  };
  return fields;
}

Read<std::vector<ComputerUseAllowedApp>> read_allowed_apps(const Json& value) {
  if (!value.is_array()) return std::unexpected(document_json::invalid_type(value, "a sequence"));
  std::vector<ComputerUseAllowedApp> out;
  for (const Json& item : value) {
    ComputerUseAllowedApp app;
    if (auto error = document_json::read_record<ComputerUseAllowedApp>(item, "struct ComputerUseAllowedApp",
                                                                        allowed_app_fields(), app)) {
      return std::unexpected(std::move(*error));
    }
    out.push_back(std::move(app));
  }
  return out;
}

const std::vector<Field<ComputerUseSyntheticInputPolicy>>& policy_fields() {
  using document_json::read_bool;
  using document_json::read_string;
  using document_json::read_string_list;
  using P = ComputerUseSyntheticInputPolicy;
  static const std::vector<Field<P>> fields = {
      field("mode", &P::mode, read_string),
      field("useDefaultList", &P::use_default_list, read_bool),
      field("extraApps", &P::extra_apps, read_string_list),
      field("exemptApps", &P::exempt_apps, read_string_list),
  };
  return fields;
}

Read<ComputerUseSyntheticInputPolicy> read_policy(const Json& value) {
  ComputerUseSyntheticInputPolicy out;
  if (auto error = document_json::read_record<ComputerUseSyntheticInputPolicy>(
          value, "struct ComputerUseSyntheticInputPolicy", policy_fields(), out)) {
    return std::unexpected(std::move(*error));
  }
  return out;
}

const std::vector<Field<ComputerUseSettings>>& settings_fields() {
  using document_json::read_bool;
  using C = ComputerUseSettings;
  static const std::vector<Field<C>> fields = {
      field("enabled", &C::enabled, read_bool),
      field("visualEvidenceEnabled", &C::visual_evidence_enabled, read_bool),
      field("foregroundInputEnabled", &C::foreground_input_enabled, read_bool),
      field("unattendedReadEnabled", &C::unattended_read_enabled, read_bool),
      field("showActivityIndicator", &C::show_activity_indicator, read_bool),
      field("showControlHalo", &C::show_control_halo, read_bool),
      field("showVirtualCursor", &C::show_virtual_cursor, read_bool),
      field("showPictureInPicture", &C::show_picture_in_picture, read_bool),
      field("pauseOnUserInput", &C::pause_on_user_input, read_bool),
      field("allowedApps", &C::allowed_apps, read_allowed_apps),
      field("syntheticInputPolicy", &C::synthetic_input_policy, read_policy),
  };
  return fields;
}

}  // namespace computer_use_settings_detail

std::expected<types::ComputerUseSettings, std::string> read_computer_use_settings_value(
    const nlohmann::ordered_json& value, std::vector<std::string>* fell_back) {
  using namespace computer_use_settings_detail;
  ComputerUseSettings out;
  document_json::RecordReadOptions options;
  options.fell_back = fell_back;
  if (auto error = document_json::read_record<ComputerUseSettings>(value, "struct ComputerUseSettings",
                                                                   settings_fields(), out, options)) {
    return std::unexpected(std::move(*error));
  }
  return out;
}

std::expected<types::ComputerUseSettings, std::string> deserialize_computer_use_settings(
    std::string_view text, std::vector<std::string>* fell_back) {
  auto parsed = document_json::parse_text(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return read_computer_use_settings_value(*parsed, fell_back);
}

nlohmann::ordered_json serialize_allowed_apps(const std::vector<types::ComputerUseAllowedApp>& apps) {
  using computer_use_settings_detail::Json;
  Json out = Json::array();
  for (const auto& app : apps) {
    Json entry = Json::object();
    entry["id"] = app.id;
    entry["name"] = app.name;
    entry["enabled"] = app.enabled;
    entry["kind"] = app.kind;
    if (app.status) entry["status"] = *app.status;
    if (app.detail) entry["detail"] = *app.detail;
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<std::vector<types::ComputerUseAllowedApp>, std::string> deserialize_allowed_apps_value(
    const nlohmann::ordered_json& value) {
  return computer_use_settings_detail::read_allowed_apps(value);
}

std::expected<types::ComputerUseSyntheticInputPolicy, std::string> deserialize_synthetic_input_policy_value(
    const nlohmann::ordered_json& value) {
  if (!value.is_object()) {
    return std::unexpected(document_json::invalid_type(value, "struct ComputerUseSyntheticInputPolicy"));
  }
  return computer_use_settings_detail::read_policy(value);
}

nlohmann::ordered_json serialize_computer_use_settings(const types::ComputerUseSettings& s) {
  using computer_use_settings_detail::Json;
  Json policy = Json::object();
  policy["mode"] = s.synthetic_input_policy.mode;
  policy["useDefaultList"] = s.synthetic_input_policy.use_default_list;
  policy["extraApps"] = serialize_string_list(s.synthetic_input_policy.extra_apps);
  policy["exemptApps"] = serialize_string_list(s.synthetic_input_policy.exempt_apps);
  Json out = Json::object();
  out["enabled"] = s.enabled;
  out["visualEvidenceEnabled"] = s.visual_evidence_enabled;
  out["foregroundInputEnabled"] = s.foreground_input_enabled;
  out["unattendedReadEnabled"] = s.unattended_read_enabled;
  out["showActivityIndicator"] = s.show_activity_indicator;
  out["showControlHalo"] = s.show_control_halo;
  out["showVirtualCursor"] = s.show_virtual_cursor;
  out["showPictureInPicture"] = s.show_picture_in_picture;
  out["pauseOnUserInput"] = s.pause_on_user_input;
  out["allowedApps"] = serialize_allowed_apps(s.allowed_apps);
  out["syntheticInputPolicy"] = std::move(policy);
  return out;
}

void normalize_allowed_apps(std::vector<types::ComputerUseAllowedApp>& apps) {
  const bool all_apps = std::any_of(apps.begin(), apps.end(), [](const auto& app) { return app.enabled && app.id == "*"; });
  if (all_apps) {
    apps = types::default_computer_use_allowed_apps();
    return;
  }
  std::vector<types::ComputerUseAllowedApp> kept;
  for (auto& app : apps) {
    const std::string id(util::trim_unicode(app.id));
    if (id.empty() || !app.enabled || id == "*") continue;
    if (std::any_of(kept.begin(), kept.end(), [&id](const auto& earlier) { return earlier.id == id; })) continue;
    app.id = id;
    app.name = std::string(util::trim_unicode(app.name));
    if (app.name.empty()) app.name = id;
    if (util::is_blank(app.kind)) app.kind = "application";
    app.status.reset();
    app.detail.reset();
    kept.push_back(std::move(app));
  }
  apps = std::move(kept);
}

}  // namespace hadrel::repos
