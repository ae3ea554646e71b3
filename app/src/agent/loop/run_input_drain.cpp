#include <hadrel_lib/agent/loop/run_input_drain.hpp>

#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_agent_runtime/message_queue.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_db/row.hpp>
#include <hadrel_db/transaction.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_repos/run_event_payloads.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_loop {
namespace run_input_drain_detail {

using types::RunInputMode;

constexpr std::string_view kSessionItemsSql =
    "SELECT id, session_id, run_id, mode, text, position, priority, revision, created_at, updated_at "
    "FROM run_input_queue WHERE session_id = ? AND mode = ? "
    "ORDER BY priority DESC, position ASC, created_at ASC, id ASC LIMIT ?";
constexpr std::string_view kRunItemsSql =
    "SELECT id, session_id, run_id, mode, text, position, priority, revision, created_at, updated_at "
    "FROM run_input_queue WHERE session_id = ? AND mode = ? AND (run_id IS NULL OR TRIM(run_id) = '' OR run_id = ?) "
    "ORDER BY priority DESC, position ASC, created_at ASC, id ASC LIMIT ?";

// The columns the drain needs of one selected row.
struct DueItem {
  std::string id;
  std::string text;
  std::int64_t revision = 0;
};

db::DbResult<std::vector<DueItem>> select_due(db::DbConnection& conn, const RunInputDrainContext& run,
                                              RunInputMode mode, std::int64_t limit) {
  db::DbParams params;
  params.push_back(db::DbValue::text(run.session_id));
  params.push_back(db::DbValue::text(std::string(repos::run_input_mode_json_word(mode))));
  if (mode != RunInputMode::next_turn) params.push_back(db::DbValue::text(run.run_id));
  params.push_back(db::DbValue::integer(limit));
  auto rows = conn.query_rows(mode == RunInputMode::next_turn ? kSessionItemsSql : kRunItemsSql, std::move(params));
  if (!rows) return std::unexpected(rows.error());
  std::vector<DueItem> items;
  for (const auto& row : *rows) {
    DueItem item;
    auto id = row.get_string(0);
    if (!id) return std::unexpected(id.error());
    auto text = row.get_string(4);
    if (!text) return std::unexpected(text.error());
    auto revision = row.get_i64(7);
    if (!revision) return std::unexpected(revision.error());
    items.push_back(DueItem{std::move(*id), std::move(*text), *revision});
  }
  return items;
}

// SQLite reads a negative limit as none.
std::int64_t drain_limit(const RunInputDrainContext& run, RunInputMode mode) {
  if (mode == RunInputMode::next_turn) return -1;
  const std::string& policy = mode == RunInputMode::steer ? run.steer_policy : run.follow_up_policy;
  return policy == "all" ? -1 : 1;
}

struct Injected {
  std::vector<std::string> item_ids;
  std::vector<repos::MessageRecord> messages;
};

// Everything inside the transaction; false when an item changed meanwhile.
std::expected<bool, std::string> inject_and_remove(db::DbConnection& conn, const RunInputDrainContext& run,
                                                   RunInputMode mode, const std::vector<DueItem>& items,
                                                   std::int64_t now_ms, Injected& out) {
  const std::string word(types::word_of(mode));
  for (const auto& item : items) {
    repos::MessageRecord message;
    message.id = "msg_" + item.id;
    message.session_id = run.session_id;
    message.role = "user";
    message.content = item.text;
    message.run_id = run.run_id;
    message.source = word;
    message.created_at = now_ms;
    auto stored = repos::insert_message_row(conn, std::move(message));
    if (!stored) return std::unexpected(stored.error().text());
    out.item_ids.push_back(item.id);
    out.messages.push_back(std::move(*stored));
  }
  if (run.journal_enabled && run.journal_drains) {
    nlohmann::json message_ids = nlohmann::json::array();
    for (const auto& message : out.messages) message_ids.push_back(message.id);
    nlohmann::json payload = {{"count", items.size()}, {"ids", out.item_ids}, {"messageIds", std::move(message_ids)}};
    auto appended =
        repos::append_custom_run_event(conn, run.run_id, run.session_id, drain_journal_kind(mode), std::move(payload));
    if (!appended) return std::unexpected(appended.error().text());
  }
  for (const auto& item : items) {
    auto deleted = conn.execute_cached_with("DELETE FROM run_input_queue WHERE id = ? AND revision = ?", item.id,
                                            item.revision);
    if (!deleted) return std::unexpected(deleted.error().text());
    if (*deleted != 1) return false;
  }
  return true;
}

void announce(db::DbConnection& conn, agent_runtime::RunEventSink* sink, const RunInputDrainContext& run,
              RunInputMode mode, const Injected& injected) {
  const std::string word(types::word_of(mode));
  if (sink) {
    for (const auto& message : injected.messages) {
      agent_runtime::UserMessageInjectedEvent event;
      event.run_id = run.run_id;
      event.session_id = run.session_id;
      event.message_id = message.id;
      event.content = message.content;
      event.source = word;
      sink->emit(std::move(event));
    }
  }
  if (auto refreshed = agent_runtime::refresh_run_input_queue_snapshot(conn, run.session_id); !refreshed) {
    util::logger("tolvane::agent")
        ->warn("运行输入已提交，但队列投影读取失败 run_id={} session_id={} source={} err={}", run.run_id,
               run.session_id, word, refreshed.error());
    return;
  }
  if (!sink) return;
  agent_runtime::RunQueueUpdateEvent update;
  update.run_id = run.run_id;
  update.session_id = run.session_id;
  update.reason = "drained_" + word;
  update.items = agent_runtime::run_input_queue_snapshot(run.session_id).value_or(std::vector<repos::RunInputItem>{});
  sink->emit(std::move(update));
}

}  // namespace run_input_drain_detail

std::string_view drain_journal_kind(types::RunInputMode mode) noexcept {
  switch (mode) {
    case types::RunInputMode::steer:
      return "run.steer_drained";
    case types::RunInputMode::follow_up:
      return "run.follow_up_drained";
    case types::RunInputMode::next_turn:
      break;
  }
  return "run.next_turn_drained";
}

std::expected<RunInputDrained, std::string> drain_run_input(db::DbConnection& conn, agent_runtime::RunEventSink* sink,
                                                            const RunInputDrainContext& run, types::RunInputMode mode,
                                                            std::int64_t now_ms) {
  using namespace run_input_drain_detail;
  const RunInputDrained none{0, mode};
  if (mode != RunInputMode::next_turn && !run.queued_input) return none;
  const std::int64_t limit = drain_limit(run, mode);
  if (util::is_blank(run.session_id)) return std::unexpected(std::string(kDrainSessionMissing));
  if (util::is_blank(run.run_id)) return std::unexpected(std::string(kDrainRunMissing));

  auto tx = db::DbTransaction::begin(conn);
  if (!tx) return std::unexpected(tx.error().text());
  auto items = select_due(conn, run, mode, limit);
  if (!items) return std::unexpected(items.error().text());
  if (items->empty()) {
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error().text());
    return none;
  }
  Injected injected;
  auto applied = inject_and_remove(conn, run, mode, *items, now_ms, injected);
  if (!applied) return std::unexpected(std::move(applied.error()));
  // A lost race leaves every item queued for a later drain; the guard rolls back.
  if (!*applied) return none;
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error().text());

  announce(conn, sink, run, mode, injected);
  if (mode != RunInputMode::next_turn && run.user_input_arrived) run.user_input_arrived();
  return RunInputDrained{static_cast<std::uint32_t>(injected.messages.size()), mode};
}

}  // namespace hadrel::app::agent_loop
