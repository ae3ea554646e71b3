#include <hadrel_lib/agent/run/todo_snapshot.hpp>

#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_repos/session_side_records.hpp>
#include <hadrel_util/stderr_line.hpp>

namespace hadrel::app::agent_run {
namespace todo_snapshot_detail {

struct SaveTodos {
  std::string session_id;
  std::vector<repos::TodoItem> items;

  std::optional<std::string> operator()(db::DbConnection& conn) const {
    auto saved = repos::put_session_todos(conn, session_id, items);
    if (!saved) return saved.error().text();
    return std::nullopt;
  }
};

std::expected<std::vector<repos::TodoItem>, std::string> decode_todos(const nlohmann::json& list) {
  try {
    return list.get<std::vector<repos::TodoItem>>();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace todo_snapshot_detail

boost::asio::awaitable<void> save_todo_snapshot(const RegularTaskState& state) {
  // A run that keeps no to-do list has no snapshot to save.
  if (!state.ports.current_todos) co_return;
  auto list = state.ports.current_todos();
  if (!list) co_return;
  auto items = todo_snapshot_detail::decode_todos(*list);
  if (!items) {
    util::write_stderr_line(std::string(kTodoSnapshotFailedPrefix) + items.error());
    co_return;
  }
  std::optional<std::string> failure = "NOT_AVAILABLE_IN_BUILD: the run store is not available in this build";
  if (state.store) {
    auto saving = run_store_job(state.store, todo_snapshot_detail::SaveTodos{state.run.session_id, std::move(*items)});
    failure = co_await std::move(saving);
  }
  if (failure) util::write_stderr_line(std::string(kTodoSnapshotFailedPrefix) + *failure);
}

}  // namespace hadrel::app::agent_run
