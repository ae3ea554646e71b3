// Default values of the settings documents, the keep-awake normalisation and
// the guard that keeps the decision-model client off a legacy internal host.
//
// Member initialisers are the per-key defaults a document reader uses for an
// absent key; the `default_*` functions give the complete document stored when
// none exists. The two differ only where noted. JSON keys are in the comments.
// Values are plain data (no internal synchronisation); functions are thread-safe.
#pragma once

#include <hadrel_types/edition.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::types {

// Request records: a conversation send request without `retrieval` gets this.
inline constexpr std::string_view kDefaultConversationRetrieval = "auto";

struct Shortcuts {
  std::string open_settings = "Ctrl+,";                   // openSettings
  std::string toggle_sidebar = "Ctrl+\\";                 // toggleSidebar
  std::string toggle_right_panel = "Ctrl+Alt+\\";         // toggleRightPanel
  std::string take_screenshot = "Ctrl+Alt+X";             // takeScreenshot
  std::string toggle_screen_recording = "Ctrl+Shift+R";   // toggleScreenRecording
  std::string quick_switch_task = "Ctrl+Tab";             // quickSwitchTask
  std::string create_new_task = "Ctrl+N";                 // createNewTask
  std::string search_all_tasks = "Ctrl+G";                // searchAllTasks
  std::string search_in_current_task = "Ctrl+F";          // searchInCurrentTask
  std::string send_message = "Enter";                     // sendMessage
  std::string insert_newline = "Shift+Enter";             // insertNewline
  std::string focus_composer = "Ctrl+K";                  // focusComposer
  std::string toggle_voice_typing = "Ctrl+Shift+V";       // toggleVoiceTyping
  bool operator==(const Shortcuts&) const = default;
};

struct DeviceKeyBinding {
  std::string action = "none";
  bool operator==(const DeviceKeyBinding&) const = default;
};

// Document `preferences`.
struct Preferences {
  std::string language = "en";
  std::string theme = "light";
  std::string ui_style = "default";          // uiStyle
  std::string chat_font_family = "sans";     // chatFontFamily
  std::string chat_font_size = "small";      // chatFontSize
  std::string panel_position = "right";      // panelPosition
  std::string preview_mode = "window";       // previewMode
  std::string panel_interaction = "click";   // panelInteraction
  bool prompt_suggestions = true;            // promptSuggestions
  bool expand_tool_calls = false;            // expandToolCalls
  bool show_intermediate_artifacts = false;  // showIntermediateArtifacts
  bool message_node_rail_enabled = true;     // messageNodeRailEnabled
  bool meeting_import_wiki = false;          // meetingImportWiki
  Shortcuts shortcuts;
  // deviceKeyBindings: two levels of keys (both ascending) above each binding.
  std::map<std::string, std::map<std::string, DeviceKeyBinding>> device_key_bindings{};
  bool operator==(const Preferences&) const = default;
};

// Document `profile`.
struct Profile {
  std::string display_name = "本地用户";  // displayName
  std::string email{};
  std::string avatar_color = "white";     // avatarColor
  std::string avatar_kind = "initial";    // avatarKind
  std::string avatar_emoji = "🙂";        // avatarEmoji
  bool operator==(const Profile&) const = default;
};

// Members of a section object that the section does not declare, kept with
// their values so that they survive a load and a save (written first).
using RetainedMembers = std::map<std::string, nlohmann::ordered_json>;

// Key `brantleAigc` of the system settings; `tts`, `ttsVoice` and `ocr` are
// written only when not empty, and read as empty when missing.
struct MediaGenerationSettings {
  RetainedMembers extra{};
  std::string image_generate{};  // imageGenerate
  std::string image_edit{};      // imageEdit
  std::string video_generate{};  // videoGenerate
  std::string tts{};
  std::string tts_voice{};  // ttsVoice
  std::string ocr{};
  bool operator==(const MediaGenerationSettings&) const = default;
};

// The decision model the decision-model service accepts by default.
inline constexpr std::string_view kDefaultKorrinModel = "korrin-decision-v1";

// Key `korrin` of the system settings.
struct KorrinSettings {
  RetainedMembers extra{};
  bool enabled = false;
  bool user_configured = false;  // userConfigured
  std::string base_url{};          // baseUrl
  std::string model = std::string(kDefaultKorrinModel);
  std::string text_completion = "off";  // textCompletion
  std::string api_key{};                  // apiKey; a credential
  bool api_key_configured = false;      // apiKeyConfigured
  bool allow_remote = false;            // allowRemote
  bool selection_enabled = false;       // selectionEnabled
  std::uint32_t max_inner_steps = 8;    // maxInnerSteps
  double min_operation_confidence = 0.55;  // minOperationConfidence
  double min_target_confidence = 0.5;      // minTargetConfidence
  bool operator==(const KorrinSettings&) const = default;
};

// An absent `keepAwakeMode` or `sandboxProfile` reads as "" (not the complete
// document's value), so that normalisation can tell it from a stored choice.
inline constexpr std::string_view kKeepAwakeModeWhenAbsent = "";
inline constexpr std::string_view kSandboxProfileWhenAbsent = "";

// Document `system`.
struct SystemSettings {
  bool desktop_notifications = true;            // desktopNotifications
  bool sound_notifications = true;              // soundNotifications
  bool location_allow_os = true;                // locationAllowOs
  bool location_allow_network = true;           // locationAllowNetwork
  bool sensitive_path_guard = true;             // sensitivePathGuard
  bool checkpoint_enabled = true;               // checkpointEnabled
  bool shell_output_sanitize_enabled = true;    // shellOutputSanitizeEnabled
  bool tool_history_prune_enabled = true;       // toolHistoryPruneEnabled
  bool browser_agent_enabled = true;            // browserAgentEnabled
  bool browser_procedure_memory = true;         // browserProcedureMemory
  bool vision_sidecar_enabled = true;           // visionSidecarEnabled
  bool subagent_enabled = true;                 // subagentEnabled
  bool subagent_auto_delegate = true;           // subagentAutoDelegate
  bool project_instructions_enabled = true;     // projectInstructionsEnabled
  bool folder_trust_required = true;            // folderTrustRequired
  bool llm_compact_fallback_enabled = true;     // llmCompactFallbackEnabled
  bool soft_prefire_enabled = true;             // softPrefireEnabled
  bool steer_follow_up_enabled = true;          // steerFollowUpEnabled
  bool adaptive_context_policy_enabled = true;  // adaptiveContextPolicyEnabled
  bool subagent_isolate_work_dir = true;        // subagentIsolateWorkDir
  bool durable_subagent_enabled = true;         // durableSubagentEnabled
  bool goal_stagnation_hints_enabled = true;    // goalStagnationHintsEnabled
  bool cloud_sync_enabled = true;               // cloudSyncEnabled
  bool sync_large_files = true;                 // syncLargeFiles
  bool remote_knowledge_enabled = true;         // remoteKnowledgeEnabled
  bool channel_interactive_approval = true;     // channelInteractiveApproval
  bool zumira_enabled = true;                   // zumiraEnabled
  bool zumira_marketplace_primary = true;       // zumiraMarketplacePrimary

  bool auto_start = false;                   // autoStart
  bool keep_awake = false;                   // keepAwake
  bool sandbox_workspace = false;            // sandboxWorkspace
  bool sandbox_mask_host_paths = false;      // sandboxMaskHostPaths
  bool sandbox_os_enforce = false;           // sandboxOsEnforce
  bool sandbox_mcp_os_enforce = false;       // sandboxMcpOsEnforce
  bool sandbox_block_child_net = false;      // sandboxBlockChildNet
  bool sandbox_win_app_container = false;    // sandboxWinAppContainer
  bool browser_eval_enabled = false;         // browserEvalEnabled
  bool browser_http_fast_path = false;       // browserHttpFastPath
  bool browser_chrome_agent_enabled = false; // browserChromeAgentEnabled
  bool mcp_deferred = false;                 // mcpDeferred
  bool max_mode_enabled = false;             // maxModeEnabled
  bool quillery_fallback_enabled = false;    // quilleryFallbackEnabled
  bool langfuse_enabled = false;             // langfuseEnabled

  std::string keep_awake_mode = std::string(kKeepAwakeModeWhenAbsent);  // keepAwakeMode; complete default "off"
  std::string close_window_behavior = "ask";                             // closeWindowBehavior
  std::string proxy_mode = "system";                                     // proxyMode
  std::string data_sharing = "off";                                      // dataSharing
  std::string sandbox_profile = std::string(kSandboxProfileWhenAbsent);  // sandboxProfile; complete default "workspace"
  std::string sandbox_backend = "auto";                                  // sandboxBackend
  std::string scheduled_task_permission = "auto";                        // scheduledTaskPermission
  std::string checkpoint_thresholds = "default";                         // checkpointThresholds
  std::string link_open_mode = "in_app";                                 // linkOpenMode
  std::string running_submit_mode = "steer";                             // runningSubmitMode
  std::string steering_drain_mode = "oneAtATime";                        // steeringDrainMode
  std::string follow_up_drain_mode = "oneAtATime";                       // followUpDrainMode
  std::string office_qa_intensity = "standard";                          // officeQaIntensity
  std::string max_mode_judge = "heuristic";                              // maxModeJudge
  std::string workbench_mode = "general";                                // workbenchMode
  std::string retrieval_backend = "remote";                              // retrievalBackend
  std::string orchestration_profile = "legacy";                          // orchestrationProfile
  std::string channel_trust_level = "L0";                                // channelTrustLevel
  std::string langfuse_privacy_mode = "full";                            // langfusePrivacyMode
  // Empty means the built-in choice applies.
  std::string proxy_url{};            // proxyUrl
  std::string home_location{};        // homeLocation
  std::string kavrel_base_url{};      // kavrelBaseUrl
  std::string orthane_base_url{};     // orthaneBaseUrl
  std::string zumira_base_url{};      // zumiraBaseUrl
  std::string langfuse_base_url{};    // langfuseBaseUrl
  std::string langfuse_public_key{};  // langfusePublicKey

  std::uint64_t context_budget_tokens = 0;       // contextBudgetTokens
  std::uint8_t context_budget_percent = 0;       // contextBudgetPercent
  std::uint32_t subagent_max_parallel = 4;       // subagentMaxParallel
  std::uint32_t subagent_max_depth = 1;          // subagentMaxDepth
  std::uint32_t max_mode_candidates = 2;         // maxModeCandidates
  std::uint32_t max_mode_parallelism = 1;        // maxModeParallelism
  std::uint64_t zumira_request_timeout_ms = 25000;  // zumiraRequestTimeoutMs
  double langfuse_sample_rate = 1.0;             // langfuseSampleRate
  std::uint64_t langfuse_max_field_chars = 48000;  // langfuseMaxFieldChars

  std::vector<std::string> trusted_work_dirs{};    // trustedWorkDirs
  std::vector<std::string> authorized_folders{};   // authorizedFolders
  std::map<std::string, std::string> context_budget_by_model{};  // contextBudgetByModel

  MediaGenerationSettings brantle_aigc;  // brantleAigc
  KorrinSettings korrin;
  bool operator==(const SystemSettings&) const = default;
};

struct ComputerUseAllowedApp {
  std::string id{};
  std::string name{};
  std::string kind = "application";  // an entry without `kind`
  bool enabled = false;              // an entry without `enabled` is not in force
  std::optional<std::string> status{};
  std::optional<std::string> detail{};
  bool operator==(const ComputerUseAllowedApp&) const = default;
};

struct ComputerUseSyntheticInputPolicy {
  std::string mode = "deny";
  bool use_default_list = true;          // useDefaultList
  std::vector<std::string> extra_apps{};   // extraApps
  std::vector<std::string> exempt_apps{};  // exemptApps
  bool operator==(const ComputerUseSyntheticInputPolicy&) const = default;
};

// The allowed-app list of the complete default: one "scope" entry for all applications.
std::vector<ComputerUseAllowedApp> default_computer_use_allowed_apps();

// Document `computerUse`. Visual evidence and foreground input default on only
// in the domestic edition, for the complete default and for an absent key alike.
struct ComputerUseSettings {
  bool enabled = true;
  bool visual_evidence_enabled = !is_intl_edition();   // visualEvidenceEnabled
  bool foreground_input_enabled = !is_intl_edition();  // foregroundInputEnabled
  bool unattended_read_enabled = false;                // unattendedReadEnabled
  bool show_activity_indicator = true;                 // showActivityIndicator
  bool show_control_halo = true;                       // showControlHalo
  bool show_virtual_cursor = true;                     // showVirtualCursor
  bool show_picture_in_picture = true;                 // showPictureInPicture
  bool pause_on_user_input = true;                     // pauseOnUserInput
  std::vector<ComputerUseAllowedApp> allowed_apps = default_computer_use_allowed_apps();  // allowedApps
  ComputerUseSyntheticInputPolicy synthetic_input_policy;  // syntheticInputPolicy
  bool operator==(const ComputerUseSettings&) const = default;
};

struct WorkMode {
  std::string id{};
  bool is_default = false;  // isDefault
  bool enabled = true;
  bool operator==(const WorkMode&) const = default;
};

// The four built-in modes: "general" (the default), "design", "slides", "writing".
std::vector<WorkMode> default_work_modes();

struct WorkflowTemplateCommandRef {
  std::string suite_id{};    // suiteId
  std::string command_id{};  // commandId
  bool operator==(const WorkflowTemplateCommandRef&) const = default;
};

struct WorkflowTemplate {
  std::string id{};
  std::string title{};
  std::string description{};
  bool enabled = true;
  std::vector<WorkflowTemplateCommandRef> suite_command_refs{};  // suiteCommandRefs
  std::vector<std::string> preferred_skills{};                   // preferredSkills
  std::vector<std::string> preferred_mcp_servers{};              // preferredMcpServers
  std::vector<std::string> stage_labels{};                       // stageLabels
  std::string prompt{};
  std::vector<std::string> artifact_kinds{};  // artifactKinds
  bool operator==(const WorkflowTemplate&) const = default;
};

// Document `workbench`.
struct Workbench {
  std::vector<WorkMode> modes = default_work_modes();
  std::vector<std::string> enabled_suite_ids{};               // enabledSuiteIds
  std::vector<WorkflowTemplate> workflow_templates{};         // workflowTemplates
  std::vector<std::string> workflow_library_pinned_keys{};    // workflowLibraryPinnedKeys
  bool operator==(const Workbench&) const = default;
};

// Complete defaults, used when a document is not stored at all.
Preferences default_preferences();
Shortcuts default_shortcuts();
Profile default_profile();
SystemSettings default_system_settings();  // keepAwakeMode "off", sandboxProfile "workspace"
KorrinSettings default_korrin_settings();
ComputerUseSettings default_computer_use_settings();
Workbench default_workbench();

// Makes `keepAwakeMode` and `keepAwake` agree; applied whenever the system
// settings are read from the store.
void normalize_keep_awake(SystemSettings& settings);

// The private-network address a legacy internal deployment of the decision-model service used.
inline constexpr std::string_view kLegacyInternalHost = "10.86.103.21";

// True when the host part of `url` is the legacy internal address.
bool is_legacy_internal_host(std::string_view url);

// Outside the international edition always true; in it, false when the
// non-blank override (else the default URL) names the legacy internal host.
bool korrin_endpoint_allowed(bool intl_edition, std::string_view default_base_url,
                             std::optional<std::string_view> override_url);

}  // namespace hadrel::types
