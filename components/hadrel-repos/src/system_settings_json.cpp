#include <hadrel_repos/system_settings_json.hpp>

#include <hadrel_repos/provider_secrets.hpp>

#include <cmath>

#include <hadrel_util/text.hpp>

namespace hadrel::repos {

namespace system_settings_json_detail {

using Json = nlohmann::ordered_json;

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json encode_media_generation(const types::MediaGenerationSettings& media) {
  Json out = Json::object();
  serialize_extra_members(media.extra, out);
  out["imageGenerate"] = media.image_generate;
  out["imageEdit"] = media.image_edit;
  out["videoGenerate"] = media.video_generate;
  if (!media.tts.empty()) out["tts"] = media.tts;
  if (!media.tts_voice.empty()) out["ttsVoice"] = media.tts_voice;
  if (!media.ocr.empty()) out["ocr"] = media.ocr;
  return out;
}

// `stored`: the form kept in the store, where a key is never written.
Json encode_korrin(const types::KorrinSettings& korrin, bool stored) {
  const bool holds_key = !is_api_key_placeholder(korrin.api_key);
  Json out = Json::object();
  serialize_extra_members(korrin.extra, out);
  out["enabled"] = korrin.enabled;
  out["selectionEnabled"] = korrin.selection_enabled;
  out["userConfigured"] = korrin.user_configured;
  out["baseUrl"] = korrin.base_url;
  if (!stored) {
    out["apiKey"] = korrin.api_key;
  } else if (holds_key || util::is_blank(korrin.api_key)) {
    out["apiKey"] = std::string();
  } else {
    out["apiKey"] = std::string(util::trim_unicode(korrin.api_key));
  }
  out["apiKeyConfigured"] = korrin.api_key_configured || (stored && holds_key);
  out["model"] = korrin.model;
  out["maxInnerSteps"] = korrin.max_inner_steps;
  out["minOperationConfidence"] = finite_or_null(korrin.min_operation_confidence);
  out["minTargetConfidence"] = finite_or_null(korrin.min_target_confidence);
  out["textCompletion"] = korrin.text_completion;
  out["allowRemote"] = korrin.allow_remote;
  return out;
}

Json encode_system(const types::SystemSettings& s, bool stored) {
  Json out = Json::object();
  out["autoStart"] = s.auto_start;
  out["keepAwake"] = s.keep_awake;
  out["keepAwakeMode"] = s.keep_awake_mode;
  out["desktopNotifications"] = s.desktop_notifications;
  out["soundNotifications"] = s.sound_notifications;
  out["closeWindowBehavior"] = s.close_window_behavior;
  out["proxyMode"] = s.proxy_mode;
  out["proxyUrl"] = s.proxy_url;
  out["homeLocation"] = s.home_location;
  out["locationAllowOs"] = s.location_allow_os;
  out["locationAllowNetwork"] = s.location_allow_network;
  out["dataSharing"] = s.data_sharing;
  out["sandboxWorkspace"] = s.sandbox_workspace;
  out["sandboxProfile"] = s.sandbox_profile;
  out["sandboxBackend"] = s.sandbox_backend;
  out["sandboxMaskHostPaths"] = s.sandbox_mask_host_paths;
  out["sandboxOsEnforce"] = s.sandbox_os_enforce;
  out["sandboxMcpOsEnforce"] = s.sandbox_mcp_os_enforce;
  out["sandboxBlockChildNet"] = s.sandbox_block_child_net;
  out["sandboxWinAppContainer"] = s.sandbox_win_app_container;
  out["sensitivePathGuard"] = s.sensitive_path_guard;
  out["scheduledTaskPermission"] = s.scheduled_task_permission;
  out["checkpointEnabled"] = s.checkpoint_enabled;
  out["checkpointThresholds"] = s.checkpoint_thresholds;
  out["contextBudgetTokens"] = s.context_budget_tokens;
  out["contextBudgetPercent"] = s.context_budget_percent;
  out["contextBudgetByModel"] = serialize_context_budget_by_model(s.context_budget_by_model);
  out["shellOutputSanitizeEnabled"] = s.shell_output_sanitize_enabled;
  out["toolHistoryPruneEnabled"] = s.tool_history_prune_enabled;
  out["linkOpenMode"] = s.link_open_mode;
  out["browserAgentEnabled"] = s.browser_agent_enabled;
  out["browserEvalEnabled"] = s.browser_eval_enabled;
  out["browserProcedureMemory"] = s.browser_procedure_memory;
  out["browserHttpFastPath"] = s.browser_http_fast_path;
  out["browserChromeAgentEnabled"] = s.browser_chrome_agent_enabled;
  out["visionSidecarEnabled"] = s.vision_sidecar_enabled;
  out["subagentEnabled"] = s.subagent_enabled;
  out["subagentMaxParallel"] = s.subagent_max_parallel;
  out["subagentAutoDelegate"] = s.subagent_auto_delegate;
  out["mcpDeferred"] = s.mcp_deferred;
  out["projectInstructionsEnabled"] = s.project_instructions_enabled;
  out["folderTrustRequired"] = s.folder_trust_required;
  out["trustedWorkDirs"] = s.trusted_work_dirs;
  out["authorizedFolders"] = s.authorized_folders;
  out["llmCompactFallbackEnabled"] = s.llm_compact_fallback_enabled;
  out["softPrefireEnabled"] = s.soft_prefire_enabled;
  out["steerFollowUpEnabled"] = s.steer_follow_up_enabled;
  out["runningSubmitMode"] = s.running_submit_mode;
  out["steeringDrainMode"] = s.steering_drain_mode;
  out["followUpDrainMode"] = s.follow_up_drain_mode;
  out["adaptiveContextPolicyEnabled"] = s.adaptive_context_policy_enabled;
  out["subagentIsolateWorkDir"] = s.subagent_isolate_work_dir;
  out["subagentMaxDepth"] = s.subagent_max_depth;
  out["durableSubagentEnabled"] = s.durable_subagent_enabled;
  out["goalStagnationHintsEnabled"] = s.goal_stagnation_hints_enabled;
  out["officeQaIntensity"] = s.office_qa_intensity;
  out["maxModeEnabled"] = s.max_mode_enabled;
  out["maxModeCandidates"] = s.max_mode_candidates;
  out["maxModeParallelism"] = s.max_mode_parallelism;
  out["maxModeJudge"] = s.max_mode_judge;
  out["cloudSyncEnabled"] = s.cloud_sync_enabled;
  out["syncLargeFiles"] = s.sync_large_files;
  out["kavrelBaseUrl"] = s.kavrel_base_url;
  out["orthaneBaseUrl"] = s.orthane_base_url;
  out["workbenchMode"] = s.workbench_mode;
  out["retrievalBackend"] = s.retrieval_backend;
  out["remoteKnowledgeEnabled"] = s.remote_knowledge_enabled;
  out["orchestrationProfile"] = s.orchestration_profile;
  out["channelTrustLevel"] = s.channel_trust_level;
  out["channelInteractiveApproval"] = s.channel_interactive_approval;
  out["zumiraBaseUrl"] = s.zumira_base_url;
  out["zumiraEnabled"] = s.zumira_enabled;
  out["zumiraMarketplacePrimary"] = s.zumira_marketplace_primary;
  out["quilleryFallbackEnabled"] = s.quillery_fallback_enabled;
  out["zumiraRequestTimeoutMs"] = s.zumira_request_timeout_ms;
  out["langfuseEnabled"] = s.langfuse_enabled;
  out["langfuseBaseUrl"] = s.langfuse_base_url;
  out["langfusePublicKey"] = s.langfuse_public_key;
  out["langfusePrivacyMode"] = s.langfuse_privacy_mode;
  out["langfuseSampleRate"] = finite_or_null(s.langfuse_sample_rate);
  out["langfuseMaxFieldChars"] = s.langfuse_max_field_chars;
  out["brantleAigc"] = encode_media_generation(s.brantle_aigc);
  out["korrin"] = encode_korrin(s.korrin, stored);
  return out;
}

}  // namespace system_settings_json_detail

void serialize_extra_members(const types::RetainedMembers& extra, nlohmann::ordered_json& out) {
  for (const auto& [key, value] : extra) out[key] = value;
}

nlohmann::ordered_json serialize_context_budget_by_model(const std::map<std::string, std::string>& budgets) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [model, budget] : budgets) out[model] = budget;
  return out;
}

std::string encode_system_settings_json(const types::SystemSettings& s) {
  // Invalid UTF-8 in a text is replaced rather than failing the save.
  return system_settings_json_detail::encode_system(s, true)
      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json serialize_system_settings(const types::SystemSettings& settings) {
  return system_settings_json_detail::encode_system(settings, false);
}

nlohmann::ordered_json serialize_korrin_settings(const types::KorrinSettings& korrin) {
  return system_settings_json_detail::encode_korrin(korrin, false);
}

nlohmann::ordered_json serialize_media_generation_settings(const types::MediaGenerationSettings& media) {
  return system_settings_json_detail::encode_media_generation(media);
}

}  // namespace hadrel::repos
