#include <hadrel_lib/agent/tools/settings_tool_core.hpp>

#include <algorithm>
#include <filesystem>
#include <set>

#include <hadrel_extensions/skills/user_paths.hpp>
#include <hadrel_lib/settings/settings_port.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_tools {
namespace settings_tool_actions_detail {

using nlohmann::json;

constexpr std::string_view kValueInvalid = "SETTINGS_VALUE_INVALID";
constexpr std::string_view kWorkDirDenied = "SETTINGS_WORKDIR_DENIED";
constexpr std::string_view kProviderUnknown = "SETTINGS_PROVIDER_UNKNOWN";
constexpr std::string_view kProviderUnknownText = "只能切换已经配置的 providers[].id";
constexpr std::size_t kMaxNameChars = 80;

std::string quoted_key(std::string_view key) { return "`" + std::string(key) + "`"; }

SettingsToolOutcome unknown_key(std::string_view key) {
  return settings_tool_failure("SETTINGS_KEY_UNKNOWN", "未知设置键 " + quoted_key(key));
}

SettingsToolOutcome invalid(std::string_view message, std::string_view code = kValueInvalid) {
  return settings_tool_failure(std::string(code), std::string(message));
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

std::string trimmed(const json& value) { return std::string(util::trim_unicode(value.get_ref<const std::string&>())); }

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool lies_within(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// A lexical check alone would let a link below the root lead anywhere: the
// resolved directory must lie below the resolved root as well.
bool resolved_below(const std::filesystem::path& path, const std::filesystem::path& root) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(path, ec);
  if (ec) return false;
  const auto real_root = std::filesystem::weakly_canonical(root, ec);
  if (ec) return false;
  auto [r, p] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  return r == real_root.end();
}

std::optional<SettingsToolOutcome> check_work_dir(const json& value, const json& before) {
  if (!value.is_string() || util::is_blank(value.get_ref<const std::string&>())) {
    return invalid("workDir 必须是非空字符串");
  }
  const std::string path = trimmed(value);
  const json root = before.value("defaultWorkDir", json());
  const auto target = extensions::path_components_for_compare(path);
  const auto base = root.is_string() ? extensions::path_components_for_compare(root.get<std::string>()) : std::nullopt;
  std::error_code ec;
  const bool allowed = target && base && lies_within(*target, *base) && std::filesystem::is_directory(path, ec) &&
                       resolved_below(path, root.get<std::string>());
  if (!allowed) return invalid("workDir 只能切到默认工作空间根下已存在的目录", kWorkDirDenied);
  return std::nullopt;
}

std::optional<SettingsToolOutcome> check_provider_ids(const json& value, const json& before, bool list) {
  const std::vector<std::string> configured = configured_provider_ids(before);
  auto known = [&](const json& id) {
    const std::string text = trimmed(id);
    return !text.empty() && std::find(configured.begin(), configured.end(), text) != configured.end();
  };
  if (!list) {
    if (!value.is_string()) return invalid("defaultProviderId 必须是字符串");
    if (!known(value)) return invalid(kProviderUnknownText, kProviderUnknown);
    return std::nullopt;
  }
  const bool strings = value.is_array() && std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); });
  if (!strings) return invalid("fallbackProviderIds 必须是字符串数组");
  for (const json& id : value) {
    if (!known(id)) return invalid(kProviderUnknownText, kProviderUnknown);
  }
  return std::nullopt;
}

std::optional<SettingsToolOutcome> check_path_list(std::string_view key, const json& value, const json& before,
                                                   const std::string& user_message) {
  const bool strings = value.is_array() && std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); });
  if (!strings) return invalid("路径列表必须是字符串数组");
  const json current = before.contains("system") ? before.at("system").value(std::string(key), json::array()) : json::array();
  for (const json& path : value) {
    const bool kept = current.is_array() && std::find(current.begin(), current.end(), path) != current.end();
    if (kept) continue;
    if (!extensions::path_covered_by_user_paths(user_message, path.get<std::string>())) {
      return invalid("追加路径必须等于或位于本轮用户消息里的路径之下", kWorkDirDenied);
    }
  }
  return std::nullopt;
}

std::optional<SettingsToolOutcome> check_integer(const json& value, std::uint64_t max, std::string_view message) {
  const bool integer = value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
  if (!integer || value.get<std::uint64_t>() < 1 || value.get<std::uint64_t>() > max) return invalid(message);
  return std::nullopt;
}

// The value rule of one writable key; none when the value passes.
std::optional<SettingsToolOutcome> check_value(std::string_view key, const json& value, const json& before,
                                               const std::string& user_message) {
  if (key == "workDir") return check_work_dir(value, before);
  if (key == "permissionMode") {
    if (!value.is_string()) return invalid("permissionMode 必须是字符串");
    if (!one_of(trimmed(value), {"explore", "restricted", "normal", "accept_edits", "acceptEdits", "auto"})) {
      return invalid("permissionMode 仅 explore / restricted / normal / accept_edits / auto");
    }
    return std::nullopt;
  }
  if (key == "defaultProviderId") return check_provider_ids(value, before, false);
  if (key == "fallbackProviderIds") return check_provider_ids(value, before, true);
  if (key == "language") {
    if (!value.is_string() || !one_of(trimmed(value), {"zh", "cht", "en", "es", "ja", "ko"})) {
      return invalid("language 仅 zh / cht / en / es / ja / ko");
    }
    return std::nullopt;
  }
  if (key == "homeLocation") {
    if (!value.is_string()) return invalid("homeLocation 必须是字符串");
    const std::u32string text = util::code_points(trimmed(value));
    if (text.size() > 80 || std::any_of(text.begin(), text.end(), is_control)) {
      return invalid("homeLocation 过长或含控制字符");
    }
    return std::nullopt;
  }
  if (key == "workbenchMode") {
    if (!value.is_string()) return invalid("workbenchMode 必须是字符串");
    const std::vector<std::string> modes = enabled_workbench_mode_ids(before);
    if (!modes.empty() && std::find(modes.begin(), modes.end(), trimmed(value)) == modes.end()) {
      return invalid("workbenchMode 必须是已启用模式");
    }
    return std::nullopt;
  }
  if (key == "sandboxProfile") {
    if (!value.is_string()) return invalid("sandboxProfile 必须是字符串");
    if (!one_of(trimmed(value), {"off", "workspace", "workspace_deny", "read_only", "strict", "isolated"})) {
      return invalid("sandboxProfile 仅 off / workspace / workspace_deny / read_only / strict");
    }
    return std::nullopt;
  }
  if (key == "authorizedFolders" || key == "trustedWorkDirs") return check_path_list(key, value, before, user_message);
  if (key == "subagentMaxDepth") return check_integer(value, 8, "subagentMaxDepth 范围 1–8");
  if (key == "subagentMaxParallel") return check_integer(value, 16, "subagentMaxParallel 范围 1–16");
  if (key == "korrin.baseUrl" || key == "korrin.model") {
    if (!value.is_string()) return invalid("该键必须是字符串");
    return std::nullopt;
  }
  if (!value.is_boolean()) return invalid("该键必须是布尔值");
  return std::nullopt;
}

// The value as it is stored: two synonyms give way to their stored words.
json stored_value(std::string_view key, const json& value) {
  if (key == "permissionMode" && value.is_string() && trimmed(value) == "acceptEdits") return "accept_edits";
  if (key == "sandboxProfile" && value.is_string() && trimmed(value) == "isolated") return "strict";
  return value;
}

struct Buckets {
  json root = json::object();
  json preferences = json::object();
  json system = json::object();
  json computer_use = json::object();
  json korrin = json::object();
};

void put_in_bucket(Buckets& buckets, const CoreSettingKey& entry, json value) {
  const std::string key(entry.key);
  switch (entry.section) {
    case SettingSection::root:
      buckets.root[key] = std::move(value);
      break;
    case SettingSection::preferences:
      buckets.preferences[key] = std::move(value);
      break;
    case SettingSection::system:
      buckets.system[key] = std::move(value);
      break;
    case SettingSection::computer_use:
      buckets.computer_use["enabled"] = std::move(value);
      break;
    case SettingSection::korrin:
      buckets.korrin[key.substr(std::string_view("korrin.").size())] = std::move(value);
      break;
  }
}

// Writes the non-empty buckets in their fixed order; the first port error stops.
std::optional<std::string> apply_settings_buckets(settings::SettingsPort& port, Buckets buckets) {
  if (!buckets.korrin.empty()) buckets.system["korrin"] = std::move(buckets.korrin);
  using Patch = settings::SettingsOutcome (settings::SettingsPort::*)(const json&);
  const std::pair<const json*, Patch> writes[] = {
      {&buckets.preferences, &settings::SettingsPort::patch_preferences},
      {&buckets.system, &settings::SettingsPort::patch_system},
      {&buckets.computer_use, &settings::SettingsPort::patch_computer_use},
      {&buckets.root, &settings::SettingsPort::patch_core},
  };
  for (const auto& [bucket, patch] : writes) {
    if (bucket->empty()) continue;
    if (auto written = (port.*patch)(*bucket); !written) return written.error();
  }
  return std::nullopt;
}

std::string join_keys(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& key : keys) {
    if (!out.empty()) out += "、";
    out += key;
  }
  return out;
}

std::optional<std::string_view> invalid_workspace_name(std::string_view name) {
  const std::u32string text = util::code_points(name);
  if (text.size() > kMaxNameChars) return "工作空间名称不能超过 80 个字符";
  static constexpr std::u32string_view kBad = U"\"*/:<>?\\|";
  const bool bad = name == "." || name == ".." || name.ends_with('.') || name.ends_with(' ') ||
                   std::any_of(text.begin(), text.end(),
                               [](char32_t cp) { return is_control(cp) || kBad.find(cp) != std::u32string_view::npos; });
  if (bad) return "工作空间名称包含无效字符";
  return std::nullopt;
}

json describe_entry(std::string_view key, bool writable, std::string_view risk, bool next_run, std::string_view text) {
  return json{{"key", key},           {"plane", "core"},         {"writable", writable},
              {"risk", risk},         {"appliesNextRun", next_run}, {"describe", text}};
}

std::optional<json> describe_key(std::string_view key) {
  if (const CoreSettingKey* entry = find_core_setting_key(key)) {
    const bool writable = entry->risk == SettingRisk::low || entry->risk == SettingRisk::widen;
    return describe_entry(key, writable, setting_risk_word(entry->risk), entry->applies_next_run, entry->describe);
  }
  if (const ForbiddenSettingKey* entry = find_forbidden_setting_key(key)) {
    return describe_entry(key, false, "forbidden", false, entry->reason);
  }
  return std::nullopt;
}

}  // namespace settings_tool_actions_detail

namespace sta = settings_tool_actions_detail;

SettingsToolOutcome settings_tool_inspect(const std::optional<std::vector<std::string>>& keys,
                                          settings::SettingsPort* port) {
  if (!port) return settings_tool_failure("SETTINGS_UNAVAILABLE", std::string(kSettingsPortMissingText));
  auto snapshot = port->snapshot();
  if (!snapshot) return settings_tool_failure("SETTINGS_UNAVAILABLE", snapshot.error());
  nlohmann::json summary = core_settings_summary(*snapshot);
  nlohmann::json values = nlohmann::json::object();
  if (!keys || keys->empty()) {
    values = std::move(summary);
  } else {
    for (const std::string& key : *keys) {
      if (find_forbidden_setting_key(key) || is_secret_like_key(key)) {
        return settings_tool_failure("SETTINGS_KEY_FORBIDDEN",
                                     "键 " + sta::quoted_key(key) + " 禁止读取密钥、桌面客户端或 Tolvane 宿主键");
      }
      if (summary.contains(key)) {
        values[key] = summary.at(key);
      } else if (!find_core_setting_key(key)) {
        return sta::unknown_key(key);
      } else {
        values[key] = nullptr;
      }
    }
  }
  return settings_tool_success(false, false, "当前核心设置摘要（已脱敏）。",
                               nlohmann::json{{"values", std::move(values)}, {"plane", "core"}});
}

SettingsToolOutcome settings_tool_describe(const std::optional<std::vector<std::string>>& keys) {
  nlohmann::json entries = nlohmann::json::array();
  if (!keys || keys->empty()) {
    for (const CoreSettingKey& entry : kCoreSettingKeys) entries.push_back(*sta::describe_key(entry.key));
    for (const ForbiddenSettingKey& entry : kForbiddenSettingKeys) entries.push_back(*sta::describe_key(entry.key));
  } else {
    for (const std::string& key : *keys) {
      auto entry = sta::describe_key(key);
      if (!entry) return sta::unknown_key(key);
      entries.push_back(std::move(*entry));
    }
  }
  return settings_tool_success(false, false, "核心设置键说明。写入以 persisted=true 为准。",
                               nlohmann::json{{"keys", std::move(entries)}});
}

SettingsToolOutcome settings_tool_set(const std::optional<nlohmann::json>& patch, bool confirm,
                                      const SettingsSetContext& context) {
  if (!context.port) return settings_tool_failure("SETTINGS_UNAVAILABLE", std::string(kSettingsPortMissingText));
  if (!patch || !patch->is_object()) return sta::invalid("set 需要 patch 对象");
  const std::map<std::string, nlohmann::json> flat = flatten_settings_patch(*patch);
  if (flat.empty()) return sta::invalid("set 需要非空 patch");
  auto before = context.port->snapshot();
  if (!before) return settings_tool_failure("SETTINGS_UNAVAILABLE", before.error());

  sta::Buckets buckets;
  std::vector<std::string> changed;
  bool next_run = false;
  for (const auto& [key, value] : flat) {
    if (const ForbiddenSettingKey* forbidden = find_forbidden_setting_key(key)) {
      return settings_tool_failure("SETTINGS_KEY_FORBIDDEN", std::string(forbidden->reason));
    }
    if (is_secret_like_key(key)) return settings_tool_failure("SETTINGS_KEY_FORBIDDEN", "禁止在工具参数里写密钥");
    const CoreSettingKey* entry = find_core_setting_key(key);
    if (!entry) return sta::unknown_key(key);
    if (entry->risk == SettingRisk::read_only || entry->risk == SettingRisk::forbidden) {
      return settings_tool_failure("SETTINGS_KEY_FORBIDDEN", sta::quoted_key(key) + " 只读");
    }
    if (auto refused = sta::check_value(key, value, *before, context.user_message)) return std::move(*refused);
    if (!confirm && settings_change_needs_confirm(key, value, &*before)) {
      return settings_tool_failure("SETTINGS_CONFIRM_REQUIRED", "放宽 " + sta::quoted_key(key) + " 须 confirm=true");
    }
    sta::put_in_bucket(buckets, *entry, sta::stored_value(key, value));
    changed.push_back(key);
    next_run = next_run || entry->applies_next_run;
  }

  if (auto failed = sta::apply_settings_buckets(*context.port, std::move(buckets))) {
    return settings_tool_failure("SETTINGS_NOT_PERSISTED", std::move(*failed));
  }
  auto after = context.port->snapshot();
  const nlohmann::json& shown = after ? *after : *before;
  std::string message = "已写入：" + sta::join_keys(changed);
  if (next_run) message += "。权限/沙箱/工作区类从下一 run 生效。";
  nlohmann::json value{{"changed", changed}, {"values", core_settings_summary(shown)}, {"appliesNextRun", next_run}};
  return settings_tool_success(true, next_run, std::move(message), std::move(value));
}

SettingsToolOutcome settings_tool_create_workspace(const std::optional<std::string>& name,
                                                   settings::SettingsPort* port) {
  if (!port) return settings_tool_failure("SETTINGS_UNAVAILABLE", std::string(kSettingsPortMissingText));
  if (!name || util::is_blank(*name)) return sta::invalid("create_workspace 需要 name");
  const std::string trimmed(util::trim_unicode(*name));
  if (auto refused = sta::invalid_workspace_name(trimmed)) return sta::invalid(*refused);
  auto created = port->create_workspace(trimmed);
  if (!created) return settings_tool_failure("SETTINGS_NOT_PERSISTED", created.error());
  nlohmann::json work_dir = created->is_object() ? created->value("workDir", nlohmann::json()) : nlohmann::json();
  return settings_tool_success(
      true, true, "已创建并选中工作空间 " + sta::quoted_key(trimmed) + "。下一 run 使用新 workDir。",
      nlohmann::json{{"name", trimmed}, {"workDir", std::move(work_dir)}, {"appliesNextRun", true}});
}

}  // namespace hadrel::app::agent_tools
