#include <hadrel_lib/agent/tools/settings_tool_core.hpp>

#include <algorithm>

#include <hadrel_types/settings_defaults.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_tools {

using Risk = SettingRisk;
using Section = SettingSection;

const std::array<CoreSettingKey, 35> kCoreSettingKeys = {{
    {"workDir", Section::root, "切换到默认工作空间根下已存在的目录；本 run 工作区已冻结", Risk::low, true},
    {"defaultWorkDir", Section::root, "默认工作空间根，只读", Risk::read_only, false},
    {"permissionMode", Section::root, "朝 auto 放宽须 confirm；收紧可直接写；本 run 冻结", Risk::widen, true},
    {"defaultProviderId", Section::root, "只切换已配置 providers[].id；本 run 供应商已冻结", Risk::low, true},
    {"fallbackProviderIds", Section::root, "每个 id 必须已配置；本 run 供应商链已冻结", Risk::low, true},
    {"providerIds", Section::root, "已配置供应商 id 列表，只读", Risk::read_only, false},
    {"workbenchModes", Section::root, "已启用工作台模式 id，只读", Risk::read_only, false},
    {"language", Section::preferences, "zh 或 en", Risk::low, false},
    {"checkpointEnabled", Section::system, "会话检查点；本 run 已冻结", Risk::low, true},
    {"visionSidecarEnabled", Section::system, "视觉副驾；本 run 已冻结", Risk::low, true},
    {"subagentEnabled", Section::system, "子代理总开关；本 run 已冻结", Risk::low, true},
    {"cloudSyncEnabled", Section::system, "云同步主开关", Risk::low, false},
    {"syncLargeFiles", Section::system, "大文件同步", Risk::low, false},
    {"remoteKnowledgeEnabled", Section::system, "远程知识库检索", Risk::low, false},
    {"desktopNotifications", Section::system, "桌面通知", Risk::low, false},
    {"soundNotifications", Section::system, "声音通知", Risk::low, false},
    {"homeLocation", Section::system, "常用城市，≤80 字", Risk::low, false},
    {"locationAllowOs", Section::system, "允许系统定位", Risk::low, false},
    {"locationAllowNetwork", Section::system, "允许网络定位", Risk::low, false},
    {"workbenchMode", Section::system, "已启用工作台模式 id", Risk::low, false},
    {"sandboxProfile", Section::system, "朝松须 confirm；收紧可直接写；本 run 冻结", Risk::widen, true},
    {"authorizedFolders", Section::system, "追加路径须本轮用户路径 token 且 confirm", Risk::widen, true},
    {"trustedWorkDirs", Section::system, "追加路径须本轮用户路径 token 且 confirm", Risk::widen, true},
    {"browserAgentEnabled", Section::system, "打开须 confirm；关闭可直接写", Risk::widen, true},
    {"browserEvalEnabled", Section::system, "打开须 confirm", Risk::widen, true},
    {"browserProcedureMemory", Section::system, "浏览器流程记忆；关闭即清除已记住的流程", Risk::low, true},
    {"browserHttpFastPath", Section::system, "只读浏览任务先 HTTP 直取（校验不过回落浏览器）", Risk::low, true},
    {"browserChromeAgentEnabled", Section::system, "打开须 confirm", Risk::widen, true},
    {"subagentMaxDepth", Section::system, "增大须 confirm", Risk::widen, true},
    {"subagentMaxParallel", Section::system, "增大须 confirm", Risk::widen, true},
    {"computerUse.enabled", Section::computer_use, "打开须 confirm；关闭可直接写", Risk::widen, true},
    {"korrin.enabled", Section::korrin, "打开须 confirm；关闭可直接写；本 run 冻结", Risk::widen, true},
    {"korrin.selectionEnabled", Section::korrin, "模型/工具/技能闭集建议；默认关；打开须 confirm", Risk::widen, true},
    {"korrin.baseUrl", Section::korrin, "决策服务基址；本 run 冻结", Risk::low, true},
    {"korrin.model", Section::korrin, "钉死的 Korrin 模型 id；本 run 冻结", Risk::low, true},
}};

namespace settings_tool_keys_detail {
constexpr std::string_view kOsReason = "独立桌面客户端 OS 设置，不在本工具范围";
constexpr std::string_view kObservabilityReason = "观测密钥面不开放";
constexpr std::string_view kHostReason = "Tolvane 宿主键，改用 tolvane_manage_settings";
}  // namespace settings_tool_keys_detail

namespace stk = settings_tool_keys_detail;

const std::array<ForbiddenSettingKey, 22> kForbiddenSettingKeys = {{
    {"autoStart", stk::kOsReason},
    {"keepAwake", stk::kOsReason},
    {"closeWindowBehavior", stk::kOsReason},
    {"shortcuts", "独立桌面客户端快捷键，不在本工具范围"},
    {"deviceKeyBindings", "设备按键，不在本工具范围"},
    {"apiKey", "禁止在工具参数里写密钥"},
    {"proxyUrl", "禁止改代理凭据"},
    {"proxyMode", "禁止改代理"},
    {"langfuseEnabled", stk::kObservabilityReason},
    {"langfuseBaseUrl", stk::kObservabilityReason},
    {"langfusePublicKey", stk::kObservabilityReason},
    {"isUseHKB", stk::kHostReason},
    {"kbEnabled", stk::kHostReason},
    {"kbWatchEnabled", stk::kHostReason},
    {"autoWatch", stk::kHostReason},
    {"contextFlag", stk::kHostReason},
    {"isUseDeepThink", stk::kHostReason},
    {"isUseNetData", stk::kHostReason},
    {"kbIngestWaitIdle", stk::kHostReason},
    {"kbWatchPaths", stk::kHostReason},
    {"kb_ingest_wait_idle", stk::kHostReason},
    {"kb_watch_paths", stk::kHostReason},
}};

SettingsToolOutcome settings_tool_failure(std::string code, std::string message, std::string plane) {
  SettingsToolOutcome out;
  out.plane = std::move(plane);
  out.code = std::move(code);
  out.message = std::move(message);
  return out;
}

SettingsToolOutcome settings_tool_success(bool persisted, bool applies_next_run, std::string message,
                                          nlohmann::json value) {
  SettingsToolOutcome out;
  out.ok = true;
  out.message = std::move(message);
  out.value = std::move(value);
  out.persisted = persisted;
  out.applies_next_run = applies_next_run;
  return out;
}

const CoreSettingKey* find_core_setting_key(std::string_view key) noexcept {
  auto it = std::find_if(kCoreSettingKeys.begin(), kCoreSettingKeys.end(),
                         [key](const CoreSettingKey& entry) { return entry.key == key; });
  return it == kCoreSettingKeys.end() ? nullptr : &*it;
}

const ForbiddenSettingKey* find_forbidden_setting_key(std::string_view key) noexcept {
  auto it = std::find_if(kForbiddenSettingKeys.begin(), kForbiddenSettingKeys.end(),
                         [key](const ForbiddenSettingKey& entry) { return entry.key == key; });
  return it == kForbiddenSettingKeys.end() ? nullptr : &*it;
}

bool is_secret_like_key(std::string_view key) {
  const std::string lower = util::ascii_lower(key);
  const std::string_view k = lower;
  return k.ends_with("apikey") || k.ends_with("secret") || k.ends_with("token") || k == "proxyurl" ||
         k.starts_with("langfuse");
}

std::string_view setting_risk_word(SettingRisk risk) noexcept {
  switch (risk) {
    case Risk::widen:
      return "widen";
    case Risk::forbidden:
      return "forbidden";
    case Risk::low:
    case Risk::read_only:
      break;
  }
  return "low";
}

std::map<std::string, nlohmann::json> flatten_settings_patch(const nlohmann::json& patch) {
  std::map<std::string, nlohmann::json> flat;
  if (!patch.is_object()) return flat;
  for (const auto& [key, value] : patch.items()) {
    if (key == "computerUse") {
      if (value.is_object() && value.contains("enabled")) flat["computerUse.enabled"] = value.at("enabled");
    } else if (key == "korrin") {
      if (!value.is_object()) continue;
      for (const auto& [member, inner] : value.items()) flat["korrin." + member] = inner;
    } else {
      flat[key] = value;
    }
  }
  return flat;
}

namespace settings_tool_keys_detail {

const nlohmann::json* at_pointer(const nlohmann::json& doc, const std::string& pointer) {
  try {
    const nlohmann::json::json_pointer ptr(pointer);
    return doc.contains(ptr) ? &doc.at(ptr) : nullptr;
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

nlohmann::json value_or(const nlohmann::json& doc, const std::string& pointer, nlohmann::json fallback) {
  const nlohmann::json* found = at_pointer(doc, pointer);
  return found ? *found : std::move(fallback);
}

std::optional<int> rank_of(std::string_view word, std::initializer_list<std::pair<std::string_view, int>> ranks) {
  for (const auto& [name, rank] : ranks) {
    if (name == word) return rank;
  }
  return std::nullopt;
}

std::optional<int> permission_rank(const nlohmann::json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return rank_of(util::trim_unicode(value->get_ref<const std::string&>()),
                 {{"explore", 0}, {"restricted", 1}, {"normal", 2}, {"accept_edits", 3}, {"acceptEdits", 3}, {"auto", 4}});
}

std::optional<int> sandbox_rank(const nlohmann::json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return rank_of(util::trim_unicode(value->get_ref<const std::string&>()),
                 {{"off", 0}, {"workspace", 1}, {"workspace_deny", 2}, {"read_only", 3}, {"strict", 4}, {"isolated", 4}});
}

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return std::nullopt;
}

bool adds_to_list(const nlohmann::json& value, const nlohmann::json* current) {
  if (!value.is_array()) return true;
  for (const auto& item : value) {
    if (!item.is_string()) continue;
    const bool known = current && current->is_array() &&
                       std::find(current->begin(), current->end(), item) != current->end();
    if (!known) return true;
  }
  return false;
}

bool switches_on(const nlohmann::json& value, const nlohmann::json* current) {
  return value == true && !(current && *current == true);
}

}  // namespace settings_tool_keys_detail

bool settings_change_needs_confirm(std::string_view key, const nlohmann::json& value, const nlohmann::json* before) {
  using namespace settings_tool_keys_detail;
  const CoreSettingKey* entry = find_core_setting_key(key);
  if (!entry || entry->risk != Risk::widen) return false;
  if (!before) return true;
  const std::string name(key);
  if (key == "permissionMode") {
    const auto current = permission_rank(at_pointer(*before, "/permissionMode"));
    const auto next = permission_rank(&value);
    return !(current && next && *next <= *current);
  }
  if (key == "sandboxProfile") {
    const auto current = sandbox_rank(at_pointer(*before, "/system/sandboxProfile"));
    const auto next = sandbox_rank(&value);
    return !(current && next && *next >= *current);
  }
  if (key == "authorizedFolders" || key == "trustedWorkDirs") return adds_to_list(value, at_pointer(*before, "/system/" + name));
  if (key == "subagentMaxDepth" || key == "subagentMaxParallel") {
    const auto current = non_negative_integer(at_pointer(*before, "/system/" + name));
    const auto next = non_negative_integer(&value);
    return !(current && next && *next <= *current);
  }
  if (key == "computerUse.enabled") return switches_on(value, at_pointer(*before, "/computerUse/enabled"));
  if (key.starts_with("korrin.")) return switches_on(value, at_pointer(*before, "/system/korrin/" + name.substr(7)));
  return switches_on(value, at_pointer(*before, "/system/" + name));
}

std::vector<std::string> configured_provider_ids(const nlohmann::json& snapshot) {
  std::vector<std::string> ids;
  const nlohmann::json* providers = settings_tool_keys_detail::at_pointer(snapshot, "/providers");
  if (!providers || !providers->is_array()) return ids;
  for (const auto& provider : *providers) {
    if (provider.is_object() && provider.contains("id") && provider.at("id").is_string()) {
      ids.push_back(provider.at("id").get<std::string>());
    }
  }
  return ids;
}

std::vector<std::string> enabled_workbench_mode_ids(const nlohmann::json& snapshot) {
  std::vector<std::string> ids;
  const nlohmann::json* modes = settings_tool_keys_detail::at_pointer(snapshot, "/workbench/modes");
  if (!modes || !modes->is_array()) return ids;
  for (const auto& mode : *modes) {
    if (!mode.is_object() || mode.value("enabled", nlohmann::json()) != true) continue;
    if (mode.contains("id") && mode.at("id").is_string()) ids.push_back(mode.at("id").get<std::string>());
  }
  return ids;
}

nlohmann::json core_settings_summary(const nlohmann::json& snapshot) {
  using settings_tool_keys_detail::value_or;
  nlohmann::json summary = nlohmann::json::object();
  for (const char* key : {"workDir", "defaultWorkDir", "permissionMode", "defaultProviderId"}) {
    summary[key] = value_or(snapshot, std::string("/") + key, nullptr);
  }
  summary["fallbackProviderIds"] = value_or(snapshot, "/fallbackProviderIds", nlohmann::json::array());
  summary["providerIds"] = configured_provider_ids(snapshot);
  summary["language"] = value_or(snapshot, "/preferences/language", nullptr);
  for (const CoreSettingKey& entry : kCoreSettingKeys) {
    if (entry.section != Section::system) continue;
    summary[std::string(entry.key)] = value_or(snapshot, "/system/" + std::string(entry.key), nullptr);
  }
  summary["computerUse.enabled"] = value_or(snapshot, "/computerUse/enabled", false);
  summary["korrin.enabled"] = value_or(snapshot, "/system/korrin/enabled", false);
  summary["korrin.selectionEnabled"] = value_or(snapshot, "/system/korrin/selectionEnabled", false);
  summary["korrin.baseUrl"] = value_or(snapshot, "/system/korrin/baseUrl", "");
  summary["korrin.model"] = value_or(snapshot, "/system/korrin/model", std::string(types::kDefaultKorrinModel));
  summary["workbenchModes"] = enabled_workbench_mode_ids(snapshot);
  return summary;
}

}  // namespace hadrel::app::agent_tools
