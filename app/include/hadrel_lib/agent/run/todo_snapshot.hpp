// After a successful update_todos the run's current to-do list is saved as
// the session's compatibility to-do snapshot; a failure is a line on standard
// error and nothing more.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <hadrel_lib/agent/run/run_task_state.hpp>

namespace hadrel::app::agent_run {

inline constexpr std::string_view kTodoSnapshotFailedPrefix = "[agent] 持久化兼容 TODO 快照失败: ";

boost::asio::awaitable<void> save_todo_snapshot(const RegularTaskState& state);

}  // namespace hadrel::app::agent_run
