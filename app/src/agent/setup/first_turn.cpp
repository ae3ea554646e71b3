#include <hadrel_lib/agent/setup/first_turn.hpp>

#include <hadrel_agent_core/sandbox/user_path_grant.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_lib/agent/run/params.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_types/edition.hpp>
#include <hadrel_util/host_paths.hpp>
#include <hadrel_util/text.hpp>

#include <array>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace hadrel::app::agent_setup {
namespace first_turn_detail {

constexpr std::array<SceneEntry, 4> kScenes = {{
    {"ai_browser", "browser", "browser", "ai_browser", "browser_scene", "ai-browser-work",
     "【浏览器场景】用户在内嵌浏览器中工作：优先读取和操作当前页面，结论以页面内容为依据。"},
    {"knowledge", "knowledge", "knowledge", "knowledge", "knowledge_scene", "qel-knowledge",
     "【知识库场景】用户在知识工作台中提问：优先检索绑定的知识库，回答注明依据的资料。"},
    {"meeting", "meeting", "meeting", "meeting", "meeting_scene", "qel-meeting",
     "【会议场景】用户在处理会议内容：围绕会议记录整理要点、结论和待办。"},
    {"settings", "settings", "settings", "settings", "settings_scene", "qel-settings",
     "【设置场景】用户在调整产品设置：说明设置项的作用，修改前确认影响。"},
}};

std::string lower_extension(std::string_view path) {
  return util::ascii_lower(std::filesystem::path(path).extension().string());
}

bool is_shortcut_path(std::string_view path) {
  const std::string ext = lower_extension(path);
  return ext == ".lnk" || ext == ".url" || ext == ".webloc" || ext == ".desktop";
}

// The file target of a text shortcut ("URL=file://..."); none when it names none.
std::optional<std::string> shortcut_target(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (in && std::getline(in, line)) {
    std::string_view text = util::trim_ascii(line);
    if (text.starts_with("URL=file://")) return std::string(text.substr(std::string_view("URL=file://").size()));
  }
  return std::nullopt;
}

// An empty file, or one that holds only a hexadecimal digest.
bool has_no_readable_content(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return false;
  if (size == 0) return true;
  if (size > 256) return false;
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string_view body = util::trim_ascii(text);
  if (body.size() < 32) return false;
  return std::all_of(body.begin(), body.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string kind_hint(const repos::Attachment& a) {
  if (util::ascii_lower(a.kind) == "image") return "image";
  const std::string ext = lower_extension(a.name.empty() ? a.path : a.name);
  if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp" || ext == ".bmp") return "image";
  if (ext == ".pdf") return "pdf";
  if (ext == ".doc" || ext == ".docx" || ext == ".docm") return "docx";
  if (ext == ".xls" || ext == ".xlsx" || ext == ".xlsm" || ext == ".csv") return "xlsx";
  if (ext == ".ppt" || ext == ".pptx" || ext == ".pptm") return "pptx";
  return {};
}

void grant(std::string_view run_id, const std::string& path, bool write) {
  (void)agent_core::grant_run_paths(run_id, path, write);
}

}  // namespace first_turn_detail

using namespace first_turn_detail;

bool forced_hard_compaction_enabled() {
  const auto value = util::env_var("HADREL_FORCE_HARD_COMPACTION");
  if (!value) return false;
  const std::string word = util::ascii_lower(util::trim_unicode(*value));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

std::string plugin_mcp_diagnostic_line(std::string_view plugin_id, std::string_view code, std::string_view message) {
  return "【插件 MCP 诊断】" + std::string(plugin_id) + " [" + std::string(code) + "] " + std::string(message);
}

bool periodic_script_hint_applies(std::string_view schedule_kind, std::string_view task_id,
                                  std::optional<std::string_view> template_id) {
  const bool periodic = schedule_kind == "daily" || schedule_kind == "hourly" || schedule_kind == "weekly" ||
                        schedule_kind == "monthly" || schedule_kind == "interval";
  const bool system_task = task_id == "sys-distill-v1" || task_id == "sys-dream-v1" || task_id == "sys-dream-v2";
  const bool channel_template =
      template_id && (*template_id == "channel-sync" || *template_id == "channel-connector-self-test");
  return periodic && !system_task && !channel_template;
}

std::vector<std::string> scheduled_run_instructions(bool intl_edition,
                                                    const std::optional<repos::ScheduledTaskRecord>& task) {
  std::vector<std::string> out;
  if (!intl_edition) out.emplace_back(kUnattendedTaskText);
  if (task) {
    std::optional<std::string_view> template_id;
    if (task->run_hints && task->run_hints->workflow_template) template_id = task->run_hints->workflow_template->id;
    if (periodic_script_hint_applies(task->schedule_kind, task->id, template_id)) out.emplace_back(kPeriodicScriptHint);
  }
  return out;
}

const SceneEntry* find_scene(std::string_view id) {
  const std::string_view trimmed = util::trim_unicode(id);
  if (trimmed.empty()) return nullptr;
  for (const auto& scene : kScenes) {
    if (scene.id == trimmed) return &scene;
  }
  return nullptr;
}

std::uint8_t planning_mode_byte(std::string_view planning_policy_word, bool forces_planning, std::string_view mode_word) {
  if (planning_policy_word == "plan") return 2;
  if (forces_planning) return 3;
  if (mode_word == "auto") return 1;
  return 0;
}

AttachmentFindings prepare_attachments(std::string_view run_id, const std::vector<repos::Attachment>& attachments,
                                       bool do_grant, bool write_grant) {
  AttachmentFindings findings;
  bool any_readable = attachments.empty();
  std::string hint;
  for (const auto& a : attachments) {
    std::error_code ec;
    const bool exists = !a.path.empty() && std::filesystem::exists(a.path, ec);
    const bool shortcut = is_shortcut_path(a.path);
    if (do_grant && exists) {
      grant(run_id, a.path, write_grant && !shortcut);
      if (a.original_path && std::filesystem::exists(*a.original_path, ec)) grant(run_id, *a.original_path, write_grant);
    }
    if (shortcut) {
      findings.shortcut = true;
      if (auto target = shortcut_target(a.path); target && do_grant) grant(run_id, *target, false);
    } else if (std::filesystem::is_symlink(a.path, ec)) {
      findings.symlink = true;
    }
    if (!exists || !has_no_readable_content(a.path)) any_readable = true;
    if (hint.empty()) hint = kind_hint(a);
  }
  findings.unreadable = !any_readable;
  if (!hint.empty()) findings.kind_label = hint;
  return findings;
}

std::string attachment_intent_label(const AttachmentFindings& findings) {
  if (findings.shortcut) return "attachment:shortcut";
  if (findings.symlink) return "attachment:symlink";
  if (findings.unreadable) return "attachment:file";
  return "attachment:" + findings.kind_label;
}

bool note_session_start(std::string_view session_id) {
  static std::mutex mutex;
  static std::deque<std::string> recent;
  std::lock_guard lock(mutex);
  if (std::find(recent.begin(), recent.end(), session_id) != recent.end()) return false;
  if (recent.size() >= kSessionStartMemory) recent.pop_front();
  recent.emplace_back(session_id);
  return true;
}

std::string_view permission_mode_word(std::uint8_t code) {
  switch (code) {
    case 0:
      return "default";
    case 1:
      return "acceptEdits";
    case 2:
      return "plan";
    case 3:
      return "dontAsk";
    default:
      return "bypassPermissions";
  }
}

std::uint8_t permission_mode_code(const std::optional<std::string>& permission_mode) {
  if (!permission_mode) return 0;
  const std::string word = util::ascii_lower(util::trim_unicode(*permission_mode));
  if (word.empty() || word == "normal" || word == "default") return 0;
  if (word == "accept_edits" || word == "acceptedits") return 1;
  if (word == "explore" || word == "plan") return 2;
  if (word == "restricted") return 3;
  return 4;
}

nlohmann::json session_start_hook_input(const SessionStartInput& input) {
  return nlohmann::json{{"session_id", input.session_id},
                        {"transcript_path", input.transcript_path},
                        {"cwd", input.cwd},
                        {"hook_event_name", "SessionStart"},
                        {"source", input.only_input_message ? "startup" : "resume"},
                        {"model", input.model},
                        {"permission_mode", permission_mode_word(input.permission_mode)}};
}

FirstTurn prepare_first_turn(db::DbConnection& conn, const agent_run::RunParams& run) {
  FirstTurn out;
  out.forced_hard_compaction = forced_hard_compaction_enabled();
  // Scheduled runs.
  if (run.source == types::RunSource::scheduler) {
    std::optional<repos::ScheduledTaskRecord> task;
    if (run.source_ref && !run.source_ref->empty()) {
      if (auto row = repos::get_scheduled_task(conn, *run.source_ref); row && *row) task = std::move(**row);
    }
    for (auto& text : scheduled_run_instructions(types::is_intl_edition(), task)) out.instructions.push_back(std::move(text));
  }
  // The scene prompt.
  if (run.entry) {
    if (const auto* scene = find_scene(*run.entry)) {
      out.instructions.emplace_back(scene->prompt);
      out.scene_profile = std::string(scene->profile);
    }
  }
  // The attachments of the input message.
  auto messages = repos::list_session_messages(conn, run.session_id);
  const std::vector<repos::MessageRecord> none;
  const auto& all = messages ? *messages : none;
  for (const auto& m : all) {
    if (!run.input_message_id || m.id != *run.input_message_id || !m.attachments || m.attachments->empty()) continue;
    const auto write = util::env_var("HADREL_ATTACHMENT_WRITE_GRANT");
    const std::string write_word = write ? util::ascii_lower(util::trim_unicode(*write)) : std::string();
    const bool write_grant = write_word == "1" || write_word == "on" || write_word == "yes" || write_word == "true";
    auto findings = prepare_attachments(run.run_id, *m.attachments, !run.session_id.empty(), write_grant);
    if (findings.unreadable) out.attachment_notice = std::string(kUnreadableAttachmentsText);
    out.attachment_intent = attachment_intent_label(findings);
  }
  // The planning mode.
  // A run in plan mode carries the policy word "plan"; the Always policy forces planning.
  const bool forces = run.run_hints && run.run_hints->planning_policy == types::PlanningPolicy::always;
  out.planning_mode = planning_mode_byte(run.mode == "plan" ? "plan" : "", forces, run.mode);
  // The session-start hook input, once per session among the last 512.
  if (note_session_start(run.session_id)) {
    SessionStartInput input;
    input.session_id = run.session_id;
    if (auto dir = util::validated_session_dir(run.paths.memory_dir, run.session_id)) {
      input.transcript_path = dir->string();
    }
    input.cwd = run.workspace_dir;
    input.only_input_message = std::none_of(all.begin(), all.end(), [&](const repos::MessageRecord& m) {
      return !run.input_message_id || m.id != *run.input_message_id;
    });
    input.model = run.model.value_or("");
    input.permission_mode = permission_mode_code(run.permission_mode);
    out.session_start_input = session_start_hook_input(input);
  }
  return out;
}

}  // namespace hadrel::app::agent_setup
