#include <hadrel_lib/agent/loop/history_refresh.hpp>

#include <hadrel_lib/agent/loop/loop_state.hpp>
#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_repos/message_history_delta.hpp>

namespace hadrel::app::agent_loop {
namespace history_refresh_detail {

using Delta = db::DbResult<repos::MessageHistoryDelta>;

// A named type: a lambda in a coroutine frame has no linkage in unity builds.
struct ReadDeltaJob {
  std::string session_id;
  std::optional<repos::MessageHistoryMark> mark;
  Delta operator()(db::DbConnection& conn) const { return repos::read_session_messages_since(conn, session_id, mark); }
};

}  // namespace history_refresh_detail

boost::asio::awaitable<db::DbStatus> refresh_history(LoopState& state) {
  using namespace history_refresh_detail;
  if (!state.task || !state.task->store) {
    state.history.clear();
    state.stored_history.clear();
    state.history_mark.reset();
    co_return db::DbStatus{};
  }
  // The mark only describes the copy it was taken with; a compaction of this
  // step may have rewritten stored messages.
  if (state.history_mark && (state.history_mark->count != state.stored_history.size() || state.context_compacted)) {
    state.history_mark.reset();
  }
  auto reading = agent_run::run_store_job(state.task->store, ReadDeltaJob{state.task->run.session_id, state.history_mark});
  auto delta = std::make_unique<Delta>();
  auto into_reading = await_into(std::move(reading), *delta);
  co_await std::move(into_reading);
  if (!*delta) {
    state.history_mark.reset();
    co_return db::DbStatus{std::unexpected(std::move(delta->error()))};
  }
  state.history_mark = (*delta)->mark;
  repos::apply_message_history_delta(state.stored_history, std::move(**delta));
  state.history = state.stored_history;
  co_return db::DbStatus{};
}

}  // namespace hadrel::app::agent_loop
