#include <hadrel_lib/agent/loop/history_refresh.hpp>

#include <hadrel_lib/agent/loop/loop_state.hpp>
#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_repos/message_history_delta.hpp>
#include <hadrel_repos/sessions_repo.hpp>
#include <hadrel_tools_core/catalog/catalog_freeze_cache.hpp>

namespace hadrel::app::agent_loop {
namespace history_refresh_detail {

using Delta = db::DbResult<repos::MessageHistoryDelta>;

// A named type: a lambda in a coroutine frame has no linkage in unity builds.
struct RefreshRead {
  Delta delta;
  std::optional<std::string> goal;
};

// The goal rides along with the history: one hand-over to the store per refresh.
struct ReadDeltaJob {
  std::string session_id;
  std::optional<repos::MessageHistoryMark> mark;
  RefreshRead operator()(db::DbConnection& conn) const {
    RefreshRead read{repos::read_session_messages_since(conn, session_id, mark), std::nullopt};
    // An unreadable goal counts as none, as it does where the goal is used.
    if (auto goal = repos::get_session_goal(conn, session_id)) read.goal = std::move(*goal);
    return read;
  }
};

bool same_optional_json(const std::optional<nlohmann::json>& a, const std::optional<nlohmann::json>& b) {
  return a.has_value() == b.has_value() && (!a || tools_core::same_json_text(*a, *b));
}

// Field-wise equality takes 1 and 1.0 as equal JSON; these must also print the same.
bool same_record(const repos::MessageRecord& a, const repos::MessageRecord& b) {
  if (!(a == b) || !same_optional_json(a.provider_data, b.provider_data)) return false;
  if (a.tool_calls) {
    for (std::size_t i = 0; i < a.tool_calls->size(); ++i) {
      if (!same_optional_json((*a.tool_calls)[i].provider_data, (*b.tool_calls)[i].provider_data)) return false;
    }
  }
  if (a.run_hints && a.run_hints->showcase) {
    const auto& left = a.run_hints->showcase->inputs;
    const auto& right = b.run_hints->showcase->inputs;
    for (auto x = left.begin(), y = right.begin(); x != left.end(); ++x, ++y) {
      if (!tools_core::same_json_text(x->second, y->second)) return false;
    }
  }
  return true;
}

}  // namespace history_refresh_detail

void sync_working_history(std::vector<repos::MessageRecord>& working, const std::vector<repos::MessageRecord>& kept) {
  if (working.size() > kept.size()) working.erase(working.begin() + static_cast<std::ptrdiff_t>(kept.size()), working.end());
  for (std::size_t i = 0; i < working.size(); ++i) {
    if (!history_refresh_detail::same_record(working[i], kept[i])) working[i] = kept[i];
  }
  working.insert(working.end(), kept.begin() + static_cast<std::ptrdiff_t>(working.size()), kept.end());
}

boost::asio::awaitable<db::DbStatus> refresh_history(LoopState& state) {
  using namespace history_refresh_detail;
  if (!state.task || !state.task->store) {
    state.history.clear();
    state.stored_history.clear();
    state.history_mark.reset();
    state.session_goal.reset();
    co_return db::DbStatus{};
  }
  // The mark only describes the copy it was taken with; a compaction of this
  // step may have rewritten stored messages.
  if (state.history_mark && (state.history_mark->count != state.stored_history.size() || state.context_compacted)) {
    state.history_mark.reset();
  }
  auto reading = agent_run::run_store_job(state.task->store, ReadDeltaJob{state.task->run.session_id, state.history_mark});
  auto read = std::make_unique<RefreshRead>();
  auto into_reading = await_into(std::move(reading), *read);
  co_await std::move(into_reading);
  state.session_goal = std::move(read->goal);
  Delta* delta = &read->delta;
  if (!*delta) {
    state.history_mark.reset();
    co_return db::DbStatus{std::unexpected(std::move(delta->error()))};
  }
  state.history_mark = (*delta)->mark;
  repos::apply_message_history_delta(state.stored_history, std::move(**delta));
  sync_working_history(state.history, state.stored_history);
  co_return db::DbStatus{};
}

}  // namespace hadrel::app::agent_loop
