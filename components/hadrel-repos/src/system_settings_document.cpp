#include <hadrel_repos/system_settings_document.hpp>

#include <hadrel_repos/settings_values.hpp>
#include <hadrel_repos/system_settings_json.hpp>
#include <hadrel_util/text.hpp>

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "document_json.hpp"

namespace hadrel::repos {
namespace system_settings_document_detail {

using document_json::Field;
using document_json::field;
using document_json::Json;
using document_json::Read;
using types::KorrinSettings;
using types::MediaGenerationSettings;
using types::SystemSettings;

Read<std::uint8_t> read_u8(const Json& value) {
  auto n = document_json::read_unsigned(value, 255, "u8");
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint8_t>(*n);
}

const std::vector<Field<KorrinSettings>>& korrin_fields() {
  using document_json::read_bool;
  using document_json::read_f64;
  using document_json::read_string;
  static const std::vector<Field<KorrinSettings>> fields = {
      field("enabled", &KorrinSettings::enabled, read_bool),
      field("selectionEnabled", &KorrinSettings::selection_enabled, read_bool),
      field("userConfigured", &KorrinSettings::user_configured, read_bool),
      field("baseUrl", &KorrinSettings::base_url, read_string),
      field("apiKey", &KorrinSettings::api_key, read_string),
      field("apiKeyConfigured", &KorrinSettings::api_key_configured, read_bool),
      field("model", &KorrinSettings::model, read_string),
      field("maxInnerSteps", &KorrinSettings::max_inner_steps, document_json::read_u32),
      field("minOperationConfidence", &KorrinSettings::min_operation_confidence, read_f64),
      field("minTargetConfidence", &KorrinSettings::min_target_confidence, read_f64),
      field("textCompletion", &KorrinSettings::text_completion, read_string),
      field("allowRemote", &KorrinSettings::allow_remote, read_bool),
  };
  return fields;
}

const std::vector<Field<MediaGenerationSettings>>& media_fields() {
  using document_json::read_string;
  static const std::vector<Field<MediaGenerationSettings>> fields = {
      field("imageGenerate", &MediaGenerationSettings::image_generate, read_string),
      field("imageEdit", &MediaGenerationSettings::image_edit, read_string),
      field("videoGenerate", &MediaGenerationSettings::video_generate, read_string),
      field("tts", &MediaGenerationSettings::tts, read_string),
      field("ttsVoice", &MediaGenerationSettings::tts_voice, read_string),
      field("ocr", &MediaGenerationSettings::ocr, read_string),
  };
  return fields;
}

template <class Section>
Read<Section> read_section(const Json& value, std::string_view expected, std::span<const Field<Section>> fields,
                           std::vector<std::string>* fell_back) {
  if (!value.is_object()) return std::unexpected(document_json::invalid_type(value, expected));
  Section out;
  document_json::RecordReadOptions options;
  options.on_undeclared = [&out](const std::string& key, const Json& member) { out.extra.insert_or_assign(key, member); };
  options.fell_back = fell_back;
  if (auto error = document_json::read_record<Section>(value, expected, fields, out, options)) {
    return std::unexpected(std::move(*error));
  }
  return out;
}

Read<KorrinSettings> read_korrin(const Json& value) {
  return read_section<KorrinSettings>(value, "struct KorrinSettings", korrin_fields(), nullptr);
}

Read<MediaGenerationSettings> read_media(const Json& value) {
  return read_section<MediaGenerationSettings>(value, "media generation settings", media_fields(), nullptr);
}

const std::vector<Field<SystemSettings>>& system_fields() {
  using document_json::read_bool;
  using document_json::read_f64;
  using document_json::read_string;
  using document_json::read_string_list;
  using document_json::read_string_map;
  using document_json::read_u32;
  using document_json::read_u64;
  using S = SystemSettings;
  static const std::vector<Field<S>> fields = {
      field("autoStart", &S::auto_start, read_bool),
      field("keepAwake", &S::keep_awake, read_bool),
      field("keepAwakeMode", &S::keep_awake_mode, read_string),
      field("desktopNotifications", &S::desktop_notifications, read_bool),
      field("soundNotifications", &S::sound_notifications, read_bool),
      field("closeWindowBehavior", &S::close_window_behavior, read_string),
      field("proxyMode", &S::proxy_mode, read_string),
      field("proxyUrl", &S::proxy_url, read_string),
      field("homeLocation", &S::home_location, read_string),
      field("locationAllowOs", &S::location_allow_os, read_bool),
      field("locationAllowNetwork", &S::location_allow_network, read_bool),
      field("dataSharing", &S::data_sharing, read_string),
      field("sandboxWorkspace", &S::sandbox_workspace, read_bool),
      field("sandboxProfile", &S::sandbox_profile, read_string),
      field("sandboxBackend", &S::sandbox_backend, read_string),
      field("sandboxMaskHostPaths", &S::sandbox_mask_host_paths, read_bool),
      field("sandboxOsEnforce", &S::sandbox_os_enforce, read_bool),
      field("sandboxMcpOsEnforce", &S::sandbox_mcp_os_enforce, read_bool),
      field("sandboxBlockChildNet", &S::sandbox_block_child_net, read_bool),
      field("sandboxWinAppContainer", &S::sandbox_win_app_container, read_bool),
      field("sensitivePathGuard", &S::sensitive_path_guard, read_bool),
      field("scheduledTaskPermission", &S::scheduled_task_permission, read_string),
      field("checkpointEnabled", &S::checkpoint_enabled, read_bool),
      field("checkpointThresholds", &S::checkpoint_thresholds, read_string),
      field("contextBudgetTokens", &S::context_budget_tokens, read_u64),
      field("contextBudgetPercent", &S::context_budget_percent, read_u8),
      field("contextBudgetByModel", &S::context_budget_by_model, read_string_map),
      field("shellOutputSanitizeEnabled", &S::shell_output_sanitize_enabled, read_bool),
      field("toolHistoryPruneEnabled", &S::tool_history_prune_enabled, read_bool),
      field("linkOpenMode", &S::link_open_mode, read_string),
      field("browserAgentEnabled", &S::browser_agent_enabled, read_bool),
      field("browserEvalEnabled", &S::browser_eval_enabled, read_bool),
      field("browserProcedureMemory", &S::browser_procedure_memory, read_bool),
      field("browserHttpFastPath", &S::browser_http_fast_path, read_bool),
      field("browserChromeAgentEnabled", &S::browser_chrome_agent_enabled, read_bool),
      field("visionSidecarEnabled", &S::vision_sidecar_enabled, read_bool),
      field("subagentEnabled", &S::subagent_enabled, read_bool),
      field("subagentMaxParallel", &S::subagent_max_parallel, read_u32),
      field("subagentAutoDelegate", &S::subagent_auto_delegate, read_bool),
      field("mcpDeferred", &S::mcp_deferred, read_bool),
      field("projectInstructionsEnabled", &S::project_instructions_enabled, read_bool),
      field("folderTrustRequired", &S::folder_trust_required, read_bool),
      field("trustedWorkDirs", &S::trusted_work_dirs, read_string_list),
      field("authorizedFolders", &S::authorized_folders, read_string_list),
      field("llmCompactFallbackEnabled", &S::llm_compact_fallback_enabled, read_bool),
      field("softPrefireEnabled", &S::soft_prefire_enabled, read_bool),
      field("steerFollowUpEnabled", &S::steer_follow_up_enabled, read_bool),
      field("runningSubmitMode", &S::running_submit_mode, read_string),
      field("steeringDrainMode", &S::steering_drain_mode, read_string),
      field("followUpDrainMode", &S::follow_up_drain_mode, read_string),
      field("adaptiveContextPolicyEnabled", &S::adaptive_context_policy_enabled, read_bool),
      field("subagentIsolateWorkDir", &S::subagent_isolate_work_dir, read_bool),
      field("subagentMaxDepth", &S::subagent_max_depth, read_u32),
      field("durableSubagentEnabled", &S::durable_subagent_enabled, read_bool),
      field("goalStagnationHintsEnabled", &S::goal_stagnation_hints_enabled, read_bool),
      field("officeQaIntensity", &S::office_qa_intensity, read_string),
      field("maxModeEnabled", &S::max_mode_enabled, read_bool),
      field("maxModeCandidates", &S::max_mode_candidates, read_u32),
      field("maxModeParallelism", &S::max_mode_parallelism, read_u32),
      field("maxModeJudge", &S::max_mode_judge, read_string),
      field("cloudSyncEnabled", &S::cloud_sync_enabled, read_bool),
      field("syncLargeFiles", &S::sync_large_files, read_bool),
      field("kavrelBaseUrl", &S::kavrel_base_url, read_string),
      field("orthaneBaseUrl", &S::orthane_base_url, read_string),
      field("workbenchMode", &S::workbench_mode, read_string),
      field("retrievalBackend", &S::retrieval_backend, read_string),
      field("remoteKnowledgeEnabled", &S::remote_knowledge_enabled, read_bool),
      field("orchestrationProfile", &S::orchestration_profile, read_string),
      field("channelTrustLevel", &S::channel_trust_level, read_string),
      field("channelInteractiveApproval", &S::channel_interactive_approval, read_bool),
      field("zumiraBaseUrl", &S::zumira_base_url, read_string),
      field("zumiraEnabled", &S::zumira_enabled, read_bool),
      field("zumiraMarketplacePrimary", &S::zumira_marketplace_primary, read_bool),
      field("quilleryFallbackEnabled", &S::quillery_fallback_enabled, read_bool),
      field("zumiraRequestTimeoutMs", &S::zumira_request_timeout_ms, read_u64),
      field("langfuseEnabled", &S::langfuse_enabled, read_bool),
      field("langfuseBaseUrl", &S::langfuse_base_url, read_string),
      field("langfusePublicKey", &S::langfuse_public_key, read_string),
      field("langfusePrivacyMode", &S::langfuse_privacy_mode, read_string),
      field("langfuseSampleRate", &S::langfuse_sample_rate, read_f64),
      field("langfuseMaxFieldChars", &S::langfuse_max_field_chars, read_u64),
      field("brantleAigc", &S::brantle_aigc, read_media),
      field("korrin", &S::korrin, read_korrin),
  };
  return fields;
}

// Per-key reading of a section that failed as a whole: its good members are
// kept and each bad one is named "<section>.<key>".
template <class Section>
void reread_section_per_key(const Json& document, std::string_view section_key, std::string_view expected,
                            std::span<const Field<Section>> fields, Section& target,
                            std::vector<std::string>& fell_back) {
  const auto failed = std::find(fell_back.begin(), fell_back.end(), section_key);
  if (failed == fell_back.end() || !document.is_object()) return;
  const Json* section = nullptr;
  for (const auto& [key, member] : document_json::members(document)) {
    if (key == section_key && section == nullptr) section = &member;
  }
  if (section == nullptr || !section->is_object()) return;
  std::vector<std::string> inner;
  auto read = read_section<Section>(*section, expected, fields, &inner);
  if (!read) return;
  fell_back.erase(std::find(fell_back.begin(), fell_back.end(), section_key));
  for (const std::string& key : inner) fell_back.push_back(fmt::format("{}.{}", section_key, key));
  target = std::move(*read);
}

// The stored `system` text as a plain object, or nothing to clean up.
db::DbResult<std::optional<nlohmann::json>> read_stored_object(db::DbConnection& conn) {
  auto stored = get_setting_value(conn, kSystemSettingsKey);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored || util::is_blank(**stored)) return std::optional<nlohmann::json>{};
  nlohmann::json parsed = nlohmann::json::parse(**stored, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::optional<nlohmann::json>{};
  return std::optional<nlohmann::json>{std::move(parsed)};
}

db::DbResult<bool> write_stored_object(db::DbConnection& conn, const nlohmann::json& object) {
  auto ok = put_setting_value(conn, kSystemSettingsKey,
                              object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!ok) return std::unexpected(std::move(ok.error()));
  return true;
}

}  // namespace system_settings_document_detail

std::expected<types::SystemSettings, std::string> deserialize_system_settings_value(
    const nlohmann::ordered_json& value, std::vector<std::string>* fell_back) {
  using namespace system_settings_document_detail;
  SystemSettings out;
  document_json::RecordReadOptions options;
  options.fell_back = fell_back;
  if (auto error = document_json::read_record<SystemSettings>(value, "struct SystemSettings", system_fields(), out,
                                                              options)) {
    return std::unexpected(std::move(*error));
  }
  if (fell_back) {
    reread_section_per_key<KorrinSettings>(value, "korrin", "struct KorrinSettings", korrin_fields(), out.korrin,
                                           *fell_back);
    reread_section_per_key<MediaGenerationSettings>(value, "brantleAigc", "media generation settings",
                                                    media_fields(), out.brantle_aigc, *fell_back);
  }
  return out;
}

std::expected<types::SystemSettings, std::string> deserialize_system_settings(std::string_view text,
                                                                             std::vector<std::string>* fell_back) {
  auto parsed = document_json::parse_text(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return deserialize_system_settings_value(*parsed, fell_back);
}

std::expected<types::KorrinSettings, std::string> deserialize_korrin_settings_value(
    const nlohmann::ordered_json& value) {
  return system_settings_document_detail::read_korrin(value);
}

std::expected<types::MediaGenerationSettings, std::string> deserialize_media_generation_settings_value(
    const nlohmann::ordered_json& value) {
  return system_settings_document_detail::read_media(value);
}

void normalize_keep_awake_mode(types::SystemSettings& settings) { types::normalize_keep_awake(settings); }

bool is_retired_korrin_host(std::string_view base_url) {
  // The retired host is a twelve-character address; the host test does the rest.
  static_assert(types::kLegacyInternalHost.size() == 12);
  return types::is_legacy_internal_host(base_url);
}

db::DbResult<bool> migrate_system_knowledge_keys(db::DbConnection& conn) {
  using namespace system_settings_document_detail;
  auto stored = read_stored_object(conn);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return false;
  nlohmann::json& object = **stored;
  bool changed = false;
  for (const char* retired : {"knowledgeEnabled", "autoRagEnabled", "ingestChatEnabled", "kgEnabled"}) {
    changed = object.erase(std::string(retired)) > 0 || changed;
  }
  if (auto it = object.find("retrievalBackend"); it != object.end() && it->is_string() && *it == "local") {
    *it = "remote";
    changed = true;
  }
  if (!changed) return false;
  return write_stored_object(conn, object);
}

db::DbResult<bool> migrate_system_sandbox_profile(db::DbConnection& conn) {
  using namespace system_settings_document_detail;
  auto stored = read_stored_object(conn);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return false;
  nlohmann::json& object = **stored;
  const auto it = object.find("sandboxProfile");
  if (it == object.end() || !it->is_string()) return false;
  const std::string profile = it->get<std::string>();
  if (profile != "none" && profile != "open" && profile != "off") return false;
  *it = "workspace";
  return write_stored_object(conn, object);
}

db::DbResult<bool> migrate_korrin_endpoint(db::DbConnection& conn) {
  using namespace system_settings_document_detail;
  auto stored = read_stored_object(conn);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return false;
  nlohmann::json& object = **stored;
  KorrinSettings before = types::default_korrin_settings();
  if (const auto it = object.find("korrin"); it != object.end()) {
    if (auto read = read_korrin(Json::parse(it->dump()))) before = std::move(*read);
  }
  KorrinSettings after = before;
  if (is_retired_korrin_host(after.base_url)) {
    after.enabled = false;
    after.base_url.clear();
    after.allow_remote = false;
  }
  if (after == before) return false;
  // The section keeps whatever key form it had: this rewrite moves no secret.
  object["korrin"] = nlohmann::json::parse(serialize_korrin_settings(after).dump());
  return write_stored_object(conn, object);
}

}  // namespace hadrel::repos
