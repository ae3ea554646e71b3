// The fixed vocabulary of `command.invoke`: every command name the core
// answers, grouped by the command group that owns it. Each set is sorted by
// bytes so membership is a binary search without allocation.
#include <hadrel_lib/host/product_dispatch/command_catalog.hpp>

#include <algorithm>
#include <array>

namespace hadrel::app::product_dispatch {

namespace command_catalog_detail {

// Pre-checks.
constexpr std::array<std::string_view, 6> kPreCheckCommandsArray{
    "account_validate_session",
    "ai_news_v1",
    "build_capabilities",
    "configure_pellith_work_vision",
    "korrin_resolve",
    "list_product_commands",
};
static_assert(std::ranges::is_sorted(kPreCheckCommandsArray));

// Host capabilities.
constexpr std::array<std::string_view, 19> kHostCapsCommandsArray{
    "browser.resolve",
    "browser.teach.save",
    "browser_resolve",
    "browser_teach_save",
    "host.capabilities",
    "host.tool.resolve",
    "host.tools.list",
    "host.tools.register",
    "host.tools.replace",
    "host.tools.unregister",
    "host_capabilities",
    "host_location_probe",
    "host_tool_resolve",
    "host_tools_list",
    "host_tools_register",
    "host_tools_replace",
    "host_tools_unregister",
    "location.resolve",
    "location_resolve",
};
static_assert(std::ranges::is_sorted(kHostCapsCommandsArray));

// Sessions.
constexpr std::array<std::string_view, 30> kSessionCommandsArray{
    "archive_workspace_project_sessions",
    "compact_session",
    "create_project_worktree",
    "create_session",
    "delete_session",
    "dissolve_session_group",
    "export_session_transcript",
    "fork_session",
    "get_session_branch",
    "get_session_context_usage",
    "get_session_todos",
    "get_task_evidence_snapshot",
    "import_legacy_session",
    "list_at_refs",
    "list_legacy_tombstones",
    "list_prompt_templates",
    "list_session_groups",
    "list_sessions",
    "list_task_evidence_snapshots",
    "list_work_dir_entries",
    "list_workspace_projects",
    "remove_workspace_project",
    "rename_session_group",
    "reorder_session_groups",
    "revert_session",
    "save_task_evidence_snapshot",
    "search_sessions",
    "set_session_leaf",
    "update_session_meta",
    "update_workspace_project",
};
static_assert(std::ranges::is_sorted(kSessionCommandsArray));

// Conversation and work handoff.
constexpr std::array<std::string_view, 9> kConversationCommandsArray{
    "claim_work_handoff",
    "conversation_attachment_contract",
    "conversation_send",
    "conversation_stop",
    "get_conversation_send_attempt",
    "get_work_handoff",
    "prepare_work_handoff",
    "read_work_handoff_source",
    "work_handoff_contract",
};
static_assert(std::ranges::is_sorted(kConversationCommandsArray));

// Settings.
constexpr std::array<std::string_view, 37> kSettingsCommandsArray{
    "create_workspace",
    "delete_provider",
    "fetch_provider_model_catalog",
    "fetch_provider_models",
    "get_model_profiles",
    "get_providers",
    "get_sandbox_status",
    "get_settings",
    "get_tts_preference",
    "hydrate_local_credentials",
    "list_model_picker",
    "list_permission_rules",
    "list_provider_presets",
    "list_providers",
    "list_tts_options",
    "remove_permission_rule",
    "resolve_provider_models",
    "save_permission_rule",
    "save_provider",
    "set_tts_preference",
    "set_velmora_model",
    "subscription_auth_cancel",
    "subscription_auth_clear",
    "subscription_auth_finish",
    "subscription_auth_start",
    "subscription_auth_status",
    "test_provider",
    "test_run_hooks",
    "update_computer_use",
    "update_computer_use_settings",
    "update_preferences",
    "update_profile",
    "update_run_hooks",
    "update_settings",
    "update_system",
    "update_tool_hooks",
    "update_workbench",
};
static_assert(std::ranges::is_sorted(kSettingsCommandsArray));

// Catalogue, skills and marketplace.
constexpr std::array<std::string_view, 32> kCatalogCommandsArray{
    "cancel_local_skill_import",
    "check_zumira_software_update",
    "commit_local_skill_import",
    "detect_skill_scan_sources",
    "ensure_default_skills",
    "fetch_zumira_software_latest",
    "get_skill_body",
    "get_skill_config",
    "get_zumira_showcase",
    "import_external_skills",
    "list_catalog_categories",
    "list_im_base_platforms",
    "list_skills",
    "list_zumira_runtimes",
    "list_zumira_showcases",
    "list_zumira_software",
    "prepare_local_skill_import",
    "quillery_catalog",
    "quillery_detail",
    "quillery_install",
    "quillery_refresh_builtin_metadata",
    "quillery_search",
    "quillery_update",
    "reload_skills",
    "resolve_zumira_asset_display",
    "scan_external_skills",
    "set_skill_enabled",
    "showcase_contract",
    "sync_default_skills",
    "uninstall_runtime",
    "uninstall_skill",
    "update_skill_config",
};
static_assert(std::ranges::is_sorted(kCatalogCommandsArray));

// MCP.
constexpr std::array<std::string_view, 18> kMcpCommandsArray{
    "diagnose_mcp",
    "hydrate_mcp_local_credentials",
    "install_mcp",
    "list_mcp_servers",
    "mcp_catalog",
    "mcp_list",
    "mcp_oauth_cancel",
    "mcp_oauth_clear",
    "mcp_oauth_client_credentials",
    "mcp_oauth_finish_loopback",
    "mcp_oauth_finish_loopback_detached",
    "mcp_oauth_start_loopback",
    "mcp_oauth_status",
    "mcp_refresh_tools",
    "refresh_mcp_tools",
    "start_mcp",
    "stop_mcp",
    "uninstall_mcp",
};
static_assert(std::ranges::is_sorted(kMcpCommandsArray));

// Account.
constexpr std::array<std::string_view, 10> kAccountCommandsArray{
    "account_get_snapshot",
    "account_logout",
    "account_token_hydrate",
    "clear_pending_auth_resend",
    "import_legacy_local_credentials",
    "peek_all_pending_auth_resend",
    "peek_pending_auth_resend",
    "stage_pending_auth_resend",
    "take_all_pending_auth_resend",
    "take_pending_auth_resend",
};
static_assert(std::ranges::is_sorted(kAccountCommandsArray));

// Runs.
constexpr std::array<std::string_view, 22> kRunCommandsArray{
    "abort_run",
    "answer_question",
    "approve_run",
    "cancel_run_input",
    "clear_run_input_queue",
    "delete_messages",
    "dispatch_run_input_now",
    "enqueue_run_input",
    "get_messages",
    "get_subagent_run_detail",
    "kill_subagent_run",
    "list_artifacts",
    "list_file_backups",
    "list_run_input_queue",
    "list_subagent_runs",
    "move_run_input",
    "read_artifact_binary",
    "read_artifact_text",
    "restore_file_backup",
    "start_run",
    "update_run_input",
    "upload_file",
};
static_assert(std::ranges::is_sorted(kRunCommandsArray));

// Experts.
constexpr std::array<std::string_view, 7> kExpertCommandsArray{
    "builtin_experts",
    "install_zumira_expert",
    "list_installed_experts",
    "list_role_experts",
    "resolve_expert_icon",
    "set_expert_enabled",
    "uninstall_zumira_expert",
};
static_assert(std::ranges::is_sorted(kExpertCommandsArray));

// Scheduled tasks.
constexpr std::array<std::string_view, 7> kScheduledTaskCommandsArray{
    "create_scheduled_task",
    "delete_scheduled_task",
    "list_scheduled_task_runs",
    "list_scheduled_task_templates",
    "list_scheduled_tasks",
    "run_scheduled_task_now",
    "update_scheduled_task",
};
static_assert(std::ranges::is_sorted(kScheduledTaskCommandsArray));

// Runtimes and computer use.
constexpr std::array<std::string_view, 8> kRuntimeCommandsArray{
    "check_runtime_provision",
    "computer_use_list_apps",
    "computer_use_status",
    "computer_use_stop",
    "get_computer_use_status",
    "provision_runtimes",
    "runtime_repair",
    "runtime_status",
};
static_assert(std::ranges::is_sorted(kRuntimeCommandsArray));

// Cloud sync.
constexpr std::array<std::string_view, 4> kCloudSyncCommandsArray{
    "remote_search",
    "sync_get_status",
    "sync_run_now",
    "sync_set_enabled",
};
static_assert(std::ranges::is_sorted(kCloudSyncCommandsArray));

// IM channels.
constexpr std::array<std::string_view, 15> kChannelCommandsArray{
    "channel_host_statuses",
    "complete_im_channel_auth_operation",
    "delete_channel_account",
    "ensure_im_channel_ready",
    "hydrate_channel_credentials",
    "install_im_channel_plugin",
    "list_channel_accounts",
    "list_im_channel_auth_operations",
    "list_im_channel_plugins",
    "list_installed_im_channels",
    "poll_channel_qr_auth",
    "save_channel_account",
    "start_channel_account",
    "start_channel_qr_auth",
    "stop_channel_account",
};
static_assert(std::ranges::is_sorted(kChannelCommandsArray));

// Observability, usage and feedback.
constexpr std::array<std::string_view, 12> kObservabilityCommandsArray{
    "get_llm_call_logs",
    "get_llm_usage_dashboard",
    "get_llm_usage_heatmap",
    "get_llm_usage_page",
    "get_session_interaction_state",
    "langfuse_get_status",
    "langfuse_host_event",
    "langfuse_score",
    "list_recoverable_questions",
    "list_session_feedback",
    "recover_question_answer",
    "set_run_feedback",
};
static_assert(std::ranges::is_sorted(kObservabilityCommandsArray));

// Plugins.
constexpr std::array<std::string_view, 14> kPluginCommandsArray{
    "plugin_*",
    "plugin_capabilities",
    "plugin_detail",
    "plugin_inspect",
    "plugin_install",
    "plugin_list",
    "plugin_marketplace_inspect",
    "plugin_marketplace_list",
    "plugin_operation",
    "plugin_rollback",
    "plugin_set_enabled",
    "plugin_uninstall",
    "plugin_update",
    "plugin_workspace",
};
static_assert(std::ranges::is_sorted(kPluginCommandsArray));

// Memory list.
constexpr std::array<std::string_view, 53> kMemoryCommandsArray{
    "memory_audit_list",
    "memory_create",
    "memory_delete",
    "memory_dream_run",
    "memory_entity_get",
    "memory_entity_list",
    "memory_entity_merge",
    "memory_entity_upsert",
    "memory_export",
    "memory_extraction_pause",
    "memory_extraction_resume",
    "memory_forget",
    "memory_get",
    "memory_history_list",
    "memory_history_restore",
    "memory_import",
    "memory_inbox_confirm",
    "memory_inbox_confirm_all",
    "memory_inbox_list",
    "memory_inbox_reject",
    "memory_inbox_reject_all",
    "memory_learning_suppress",
    "memory_learning_suppress_list",
    "memory_learning_suppress_restore",
    "memory_link_create",
    "memory_link_delete",
    "memory_list",
    "memory_pause",
    "memory_pin",
    "memory_project_forget",
    "memory_project_forget_token",
    "memory_project_get",
    "memory_project_list",
    "memory_project_rebind",
    "memory_reindex",
    "memory_restore",
    "memory_rule_capabilities",
    "memory_rule_list",
    "memory_rule_pending",
    "memory_rule_policy_get",
    "memory_rule_policy_set",
    "memory_rule_propose",
    "memory_rule_resolve",
    "memory_rule_search",
    "memory_run_trace",
    "memory_search",
    "memory_session_incognito",
    "memory_settings_get",
    "memory_settings_set",
    "memory_stats",
    "memory_status",
    "memory_update",
    "memory_user_profile",
};
static_assert(std::ranges::is_sorted(kMemoryCommandsArray));

// Knowledge list.
constexpr std::array<std::string_view, 90> kKnowledgeCommandsArray{
    "knowledge_workspace_activity_undo",
    "knowledge_workspace_assistant_session_bind",
    "knowledge_workspace_assistant_session_list",
    "knowledge_workspace_capabilities",
    "knowledge_workspace_channel_policy_list",
    "knowledge_workspace_channel_retrieval",
    "knowledge_workspace_classification_apply",
    "knowledge_workspace_classification_cancel",
    "knowledge_workspace_classification_preview",
    "knowledge_workspace_classification_rules_read",
    "knowledge_workspace_classification_rules_save",
    "knowledge_workspace_classification_state_read",
    "knowledge_workspace_classification_status",
    "knowledge_workspace_classification_undo",
    "knowledge_workspace_collection_assign",
    "knowledge_workspace_collection_create",
    "knowledge_workspace_collection_delete_apply",
    "knowledge_workspace_collection_delete_preview",
    "knowledge_workspace_collection_delete_status",
    "knowledge_workspace_collection_export",
    "knowledge_workspace_collection_merge_apply",
    "knowledge_workspace_collection_merge_preview",
    "knowledge_workspace_collection_merge_status",
    "knowledge_workspace_collection_patch",
    "knowledge_workspace_collection_remove",
    "knowledge_workspace_collection_update",
    "knowledge_workspace_contract",
    "knowledge_workspace_default_ensure",
    "knowledge_workspace_evidence_read",
    "knowledge_workspace_generated_save",
    "knowledge_workspace_graph",
    "knowledge_workspace_index_status",
    "knowledge_workspace_legacy_import",
    "knowledge_workspace_maintenance_enqueue",
    "knowledge_workspace_management_controls_read",
    "knowledge_workspace_management_controls_update",
    "knowledge_workspace_meeting_register",
    "knowledge_workspace_memory_create",
    "knowledge_workspace_memory_list",
    "knowledge_workspace_memory_search",
    "knowledge_workspace_memory_unlink",
    "knowledge_workspace_memory_update",
    "knowledge_workspace_navigate",
    "knowledge_workspace_navigation_read",
    "knowledge_workspace_navigation_search",
    "knowledge_workspace_page_artifact_resolve",
    "knowledge_workspace_page_history",
    "knowledge_workspace_page_read",
    "knowledge_workspace_page_remove",
    "knowledge_workspace_page_restore",
    "knowledge_workspace_page_retrieval",
    "knowledge_workspace_page_save",
    "knowledge_workspace_processing_cancel",
    "knowledge_workspace_processing_enqueue",
    "knowledge_workspace_processing_preview",
    "knowledge_workspace_processing_run",
    "knowledge_workspace_project_create",
    "knowledge_workspace_project_list",
    "knowledge_workspace_project_open",
    "knowledge_workspace_project_update",
    "knowledge_workspace_registration_list",
    "knowledge_workspace_registration_policy",
    "knowledge_workspace_registration_remove",
    "knowledge_workspace_registration_resolve",
    "knowledge_workspace_reset",
    "knowledge_workspace_reset_intent",
    "knowledge_workspace_reset_intent_cancel",
    "knowledge_workspace_reset_intent_commit",
    "knowledge_workspace_reset_intent_status",
    "knowledge_workspace_search",
    "knowledge_workspace_snapshot",
    "knowledge_workspace_snapshot_metadata",
    "knowledge_workspace_source_discovery",
    "knowledge_workspace_source_management_search",
    "knowledge_workspace_source_membership_lock",
    "knowledge_workspace_source_policy",
    "knowledge_workspace_source_profile",
    "knowledge_workspace_source_read",
    "knowledge_workspace_source_register",
    "knowledge_workspace_source_relink",
    "knowledge_workspace_source_remove",
    "knowledge_workspace_source_remove_many",
    "knowledge_workspace_source_restore",
    "knowledge_workspace_source_retrieval",
    "knowledge_workspace_source_smart_view",
    "knowledge_workspace_source_strategy",
    "knowledge_workspace_source_text_read",
    "knowledge_workspace_source_usage_record",
    "knowledge_workspace_source_usage_settings",
    "knowledge_workspace_table_query",
};
static_assert(std::ranges::is_sorted(kKnowledgeCommandsArray));

}  // namespace command_catalog_detail

const NameSet kPreCheckCommands{command_catalog_detail::kPreCheckCommandsArray};
const NameSet kHostCapsCommands{command_catalog_detail::kHostCapsCommandsArray};
const NameSet kSessionCommands{command_catalog_detail::kSessionCommandsArray};
const NameSet kConversationCommands{command_catalog_detail::kConversationCommandsArray};
const NameSet kSettingsCommands{command_catalog_detail::kSettingsCommandsArray};
const NameSet kCatalogCommands{command_catalog_detail::kCatalogCommandsArray};
const NameSet kMcpCommands{command_catalog_detail::kMcpCommandsArray};
const NameSet kAccountCommands{command_catalog_detail::kAccountCommandsArray};
const NameSet kRunCommands{command_catalog_detail::kRunCommandsArray};
const NameSet kExpertCommands{command_catalog_detail::kExpertCommandsArray};
const NameSet kScheduledTaskCommands{command_catalog_detail::kScheduledTaskCommandsArray};
const NameSet kRuntimeCommands{command_catalog_detail::kRuntimeCommandsArray};
const NameSet kCloudSyncCommands{command_catalog_detail::kCloudSyncCommandsArray};
const NameSet kChannelCommands{command_catalog_detail::kChannelCommandsArray};
const NameSet kObservabilityCommands{command_catalog_detail::kObservabilityCommandsArray};
const NameSet kPluginCommands{command_catalog_detail::kPluginCommandsArray};
const NameSet kMemoryCommands{command_catalog_detail::kMemoryCommandsArray};
const NameSet kKnowledgeCommands{command_catalog_detail::kKnowledgeCommandsArray};

bool name_in(NameSet set, std::string_view name) noexcept { return std::ranges::binary_search(set, name); }

std::vector<std::string_view> list_product_commands() {
  static constexpr std::array<const NameSet*, 18> kParts{
      &kPreCheckCommands, &kHostCapsCommands,      &kSessionCommands,      &kConversationCommands,
      &kSettingsCommands, &kCatalogCommands,       &kMcpCommands,          &kAccountCommands,
      &kRunCommands,      &kExpertCommands,        &kScheduledTaskCommands, &kRuntimeCommands,
      &kCloudSyncCommands, &kChannelCommands,      &kObservabilityCommands, &kPluginCommands,
      &kMemoryCommands,   &kKnowledgeCommands};
  std::vector<std::string_view> names;
  for (const NameSet* part : kParts) names.insert(names.end(), part->begin(), part->end());
  std::ranges::sort(names);
  const auto [first, last] = std::ranges::unique(names);
  names.erase(first, last);
  return names;
}

}  // namespace hadrel::app::product_dispatch
