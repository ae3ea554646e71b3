#include <hadrel_lib/agent/run/turn_context_notes.hpp>

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include <hadrel_agent_core/context/tool_exposure.hpp>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_run {
namespace {

std::string join(const std::set<std::string>& names, std::string_view separator) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

}  // namespace

bool requests_speed(std::string_view request_text) {
  std::istringstream words{std::string(request_text)};
  for (std::string word; words >> word;) {
    if (word == "/short" || word == "/draft") return true;
  }
  return false;
}

std::optional<std::string> skill_catalog_change_note(std::uint64_t revision, const std::set<std::string>& before,
                                                     const std::set<std::string>& after) {
  std::set<std::string> added;
  std::set<std::string> removed;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::inserter(added, added.end()));
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::inserter(removed, removed.end()));
  if (added.empty() && removed.empty()) return std::nullopt;
  std::string change;
  if (!added.empty()) change = "可用技能新增：" + join(added, ", ");
  if (!removed.empty()) change += (change.empty() ? "" : "；") + std::string("可用技能移除：") + join(removed, ", ");
  return "[skill-catalog revision " + std::to_string(revision) + "] " + change + "。use_skill 的工具契约未变化。";
}

std::string todo_summary(const std::vector<TodoLine>& items) {
  if (items.empty()) return "（尚未列出 TODO）";
  std::string out;
  for (const auto& item : items) {
    const std::string_view mark = item.status == "completed"     ? "[已完成]"
                                  : item.status == "in_progress" ? "[进行中]"
                                  : item.status == "cancelled"   ? "[已取消]"
                                                                 : "[ 待办 ]";
    if (!out.empty()) out += "\n";
    out += std::string(mark) + " " + item.text;
  }
  return out;
}

std::optional<std::string> running_subagents_text(const std::vector<RunningSubagent>& subagents) {
  if (subagents.empty()) return std::nullopt;
  std::string out = "活跃后台子代理（完成后汇报会以消息回到会话，不要原地空等）：\n";
  for (std::size_t i = 0; i < subagents.size(); ++i) {
    const auto& s = subagents[i];
    if (i > 0) out += "\n";
    out += "- " + s.id + " [" + s.type + "]：" + s.task + "（已运行 " + std::to_string(s.seconds) + " 秒）";
  }
  return out;
}

std::string deliverable_size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + "B";
  if (bytes < 1024 * 1024) return fmt::format("{:.1f}KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f}MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

std::optional<std::string> workspace_snapshot_text(const std::filesystem::path& work_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(work_dir, ec);
  if (ec) return std::nullopt;
  struct Entry {
    std::string name;
    bool directory = false;
    std::filesystem::file_time_type modified;
  };
  std::vector<Entry> entries;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("~$")) continue;  // office lock files
    std::error_code entry_ec;
    entries.push_back({name, entry.is_directory(entry_ec), entry.last_write_time(entry_ec)});
  }
  if (entries.empty()) return std::string("【工作空间快照】\n当前工作目录是空的。所有写工具的相对路径都会落在这里。");
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
  if (entries.size() > 20) entries.resize(20);
  std::string out = "【工作空间快照（最近 " + std::to_string(entries.size()) + " 项，按修改时间倒序）】\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += "\n";
    out += "- " + entries[i].name + "  (" + (entries[i].directory ? "dir" : "file") + ")";
  }
  out += "\n相对路径都基于工作目录解析；要找已有文件用上面的名字而不是凭空猜。";
  return out;
}

void queue_turn_context_notes_now(agent_loop::LoopState& state) {
  if (!state.task || state.speed_note_given) return;
  if (!requests_speed(agent_core::latest_user_request_text(state.history))) return;
  state.notes().emplace_back(kSpeedGestureNote);
  state.speed_note_given = true;
  state.task->follow_ups.speed_gesture = true;
}

boost::asio::awaitable<std::optional<agent_loop::SampleOutcome>> queue_turn_context_notes(agent_loop::LoopState& state) {
  queue_turn_context_notes_now(state);
  co_return std::nullopt;
}

}  // namespace hadrel::app::agent_run
#pragma GCC diagnostic pop
