// The short steering notes a sampling step works out from the state of the
// session before a request, and the turn texts handed to context assembly:
// the speed gesture, skill catalogue changes, the to-do summary, the running
// background sub-agents and the workspace snapshot. Pure text builders plus
// the sampling step's note pass. REQUIRES external synchronization (the run's task).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hadrel_lib/agent/loop/loop_state.hpp>

namespace hadrel::app::agent_run {

inline constexpr std::string_view kSpeedGestureNote =
    "用户要求优先速度（/short 或 /draft）。具体裁剪遵循当前已加载技能正文的 short/lean 节；技能未写则由你决定跳过哪些可选探索。工具不因该手势被拦截。";

// "/short" or "/draft" as a word of the request.
bool requests_speed(std::string_view request_text);

// "[skill-catalog revision N] 可用技能新增：…；可用技能移除：…。use_skill 的工具契约未变化。";
// none when nothing was added or removed.
std::optional<std::string> skill_catalog_change_note(std::uint64_t revision, const std::set<std::string>& before,
                                                     const std::set<std::string>& after);

struct TodoLine {
  std::string status;
  std::string text;
};
// One line per item with its status mark; "（尚未列出 TODO）" for none.
std::string todo_summary(const std::vector<TodoLine>& items);

struct RunningSubagent {
  std::string id;
  std::string type;
  std::string task;
  std::uint64_t seconds = 0;
};
// None without running sub-agents.
std::optional<std::string> running_subagents_text(const std::vector<RunningSubagent>& subagents);

// "512B", "1.5KB", "2.0MB".
std::string deliverable_size_text(std::uint64_t bytes);

// Up to 20 entries of the working directory, newest first (office lock files
// skipped), or the empty-directory text; none when it cannot be listed.
std::optional<std::string> workspace_snapshot_text(const std::filesystem::path& work_dir);

// The sampling step's notes pass: each note queued once per run.
void queue_turn_context_notes_now(agent_loop::LoopState& state);
boost::asio::awaitable<std::optional<agent_loop::SampleOutcome>> queue_turn_context_notes(agent_loop::LoopState& state);

}  // namespace hadrel::app::agent_run
