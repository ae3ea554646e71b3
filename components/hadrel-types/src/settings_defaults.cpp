#include <hadrel_types/settings_defaults.hpp>

#include <hadrel_util/text.hpp>

namespace hadrel::types {
namespace settings_defaults_detail {

bool is_scheme_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The host part of a URL-like text, found without a full URL parser so that
// hand-written values (no scheme, bracketed hosts, stray blanks) are judged too.
std::string_view host_part(std::string_view text) {
  std::string_view rest = text;
  if (const auto sep = rest.find("://"); sep != std::string_view::npos && sep > 0) {
    const std::string_view scheme = rest.substr(0, sep);
    bool all_scheme_chars = true;
    for (char c : scheme) all_scheme_chars = all_scheme_chars && is_scheme_char(c);
    if (all_scheme_chars) rest.remove_prefix(sep + 3);
  }
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  rest = hadrel::util::trim_unicode(rest);
  if (rest.starts_with('[')) {
    rest.remove_prefix(1);
    rest = rest.substr(0, rest.find(']'));
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  return hadrel::util::trim_unicode(rest);
}

}  // namespace settings_defaults_detail

std::vector<ComputerUseAllowedApp> default_computer_use_allowed_apps() {
  return {ComputerUseAllowedApp{.id = "*", .name = "All applications", .kind = "scope", .enabled = true}};
}

std::vector<WorkMode> default_work_modes() {
  return {
      WorkMode{.id = "general", .is_default = true, .enabled = true},
      WorkMode{.id = "design", .is_default = false, .enabled = true},
      WorkMode{.id = "slides", .is_default = false, .enabled = true},
      WorkMode{.id = "writing", .is_default = false, .enabled = true},
  };
}

Preferences default_preferences() { return Preferences{}; }
Shortcuts default_shortcuts() { return Shortcuts{}; }
Profile default_profile() { return Profile{}; }
KorrinSettings default_korrin_settings() { return KorrinSettings{}; }
ComputerUseSettings default_computer_use_settings() { return ComputerUseSettings{}; }
Workbench default_workbench() { return Workbench{}; }

SystemSettings default_system_settings() {
  SystemSettings settings;
  settings.keep_awake_mode = "off";
  settings.sandbox_profile = "workspace";
  return settings;
}

void normalize_keep_awake(SystemSettings& settings) {
  const std::string mode(hadrel::util::trim_unicode(settings.keep_awake_mode));
  if (mode == "display-on" || mode == "sleep-continue" || mode == "off") {
    settings.keep_awake = mode == "display-on";
    settings.keep_awake_mode = mode;
    return;
  }
  settings.keep_awake_mode = settings.keep_awake ? "display-on" : "off";
}

bool is_legacy_internal_host(std::string_view url) {
  const std::string_view trimmed = hadrel::util::trim_unicode(url);
  if (trimmed.empty()) return false;
  const std::string_view host = settings_defaults_detail::host_part(trimmed);
  return hadrel::util::ascii_lower(host) == kLegacyInternalHost;
}

bool korrin_endpoint_allowed(bool intl_edition, std::string_view default_base_url,
                             std::optional<std::string_view> override_url) {
  if (!intl_edition) return true;
  if (override_url) {
    const std::string_view trimmed = hadrel::util::trim_unicode(*override_url);
    if (!trimmed.empty()) return !is_legacy_internal_host(trimmed);
  }
  return !is_legacy_internal_host(default_base_url);
}

}  // namespace hadrel::types
