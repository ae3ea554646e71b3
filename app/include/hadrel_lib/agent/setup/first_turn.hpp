// First-turn preparation: what the first turn of a run sees beyond the
// system prompt. Run-level switches, plugin MCP diagnostics, the texts of
// scheduled runs, the scene prompt, the access rights and intent of the input
// message's attachments, the planning mode, and the once-per-session
// session-start hook input. The pieces are pure apart from the ones that
// name the store, the file system or the process-wide session list.
#pragma once

#include <hadrel_repos/message_json_columns.hpp>
#include <hadrel_repos/scheduled_tasks.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::db {
class DbConnection;
}
namespace hadrel::app::agent_run {
struct RunParams;
}

namespace hadrel::app::agent_setup {

inline constexpr std::string_view kUnattendedTaskText =
    "这是已到点的无人值守任务，调度频率已经配置。提醒或仅需正文的内容，直接用正文交付。只有本轮目标依赖工作区、历史或外部数据时，"
    "才读取对应材料；已有材料直接使用。缺少必需事实或权限时，汇报具体缺口及已有结果。";
inline constexpr std::string_view kPeriodicScriptHint =
    "\n\n【周期脚本】若这是轮询/检查（仓库、网页、文件夹、收件箱）而不是每次从零创作：把可重复脚本写到本会话 memory "
    "目录，文件名只能是 tick.py / tick.js / tick.mjs / tick.sh，并写 "
    "schedule-recipe.json（{\"version\":1,\"script\":\"tick.py\"}）。脚本 stdout 最后一行必须是 "
    "JSON：{\"changed\":false,\"fingerprint\":\"...\",\"summary\":\"...\"}；有增量时加 "
    "promptSuffix。之后系统会先跑脚本，无增量不再调用模型。";
inline constexpr std::string_view kUnreadableAttachmentsText =
    "收到的附件没有可读内容（空文件或哈希空壳）。请发送原始文件（jpg/png/docx/pdf 等）。";
inline constexpr std::size_t kSessionStartMemory = 512;

// HADREL_FORCE_HARD_COMPACTION, trimmed and lower-cased: "1", "on", "yes" or "true".
bool forced_hard_compaction_enabled();

// "【插件 MCP 诊断】" + plugin id + " [" + code + "] " + message.
std::string plugin_mcp_diagnostic_line(std::string_view plugin_id, std::string_view code, std::string_view message);

// A periodic schedule kind, not a system distill/dream task, not a channel template.
bool periodic_script_hint_applies(std::string_view schedule_kind, std::string_view task_id,
                                  std::optional<std::string_view> template_id);

// The instructions of a scheduled run: the unattended-task text outside the
// international edition, then the periodic-script hint when the task calls for it.
std::vector<std::string> scheduled_run_instructions(bool intl_edition, const std::optional<repos::ScheduledTaskRecord>& task);

struct SceneEntry {
  std::string_view id;
  std::string_view family;
  std::string_view surface;
  std::string_view second_id;
  std::string_view surface_label;
  std::string_view profile;
  std::string_view prompt;
};
// The scene of a trimmed id; none for an empty or unknown id.
const SceneEntry* find_scene(std::string_view id);

// 2 for the planning policy "plan", 3 when the run forces planning, 1 for the mode word "auto", else 0.
std::uint8_t planning_mode_byte(std::string_view planning_policy_word, bool forces_planning, std::string_view mode_word);

// What the attachments of the input message were found to be.
struct AttachmentFindings {
  bool shortcut = false;
  bool symlink = false;
  bool unreadable = false;  // every attachment without readable content
  std::string kind_label = "file";
};
// Grants the attachments to the run (read, and write when allowed and not a
// shortcut) and classifies them; failures of a grant are ignored.
AttachmentFindings prepare_attachments(std::string_view run_id, const std::vector<repos::Attachment>& attachments,
                                       bool grant, bool write_grant);
// "attachment:shortcut", "attachment:symlink", "attachment:file" (unreadable) or "attachment:" + the kind label.
std::string attachment_intent_label(const AttachmentFindings& findings);

// Remembers the session among the last 512 whose start hooks ran; false when it is already there.
bool note_session_start(std::string_view session_id);
// "default", "acceptEdits", "plan", "dontAsk", any other code "bypassPermissions".
std::string_view permission_mode_word(std::uint8_t code);
// The run's permission mode code from its permission mode text.
std::uint8_t permission_mode_code(const std::optional<std::string>& permission_mode);

struct SessionStartInput {
  std::string session_id;
  std::string transcript_path;
  std::string cwd;
  bool only_input_message = true;  // "startup", else "resume"
  std::string model;
  std::uint8_t permission_mode = 0;
};
nlohmann::json session_start_hook_input(const SessionStartInput& input);

// What first-turn preparation adds to the loop context.
struct FirstTurn {
  bool forced_hard_compaction = false;
  std::uint8_t planning_mode = 0;
  std::vector<std::string> instructions;
  std::optional<std::string> attachment_notice;
  std::optional<std::string> attachment_intent;
  std::optional<std::string> scene_profile;
  std::optional<nlohmann::json> session_start_input;  // none: the session's start hooks already ran
};
FirstTurn prepare_first_turn(db::DbConnection& conn, const agent_run::RunParams& run);

}  // namespace hadrel::app::agent_setup
