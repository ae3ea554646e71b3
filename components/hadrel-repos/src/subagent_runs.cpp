#include <hadrel_repos/subagent_runs.hpp>

#include <hadrel_repos/row_readers.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/text.hpp>

#include <limits>
#include <unordered_set>

#include "repo_support.hpp"

namespace hadrel::repos {

namespace subagent_runs_detail {

// The first `max_chars` characters of the text.
std::string_view take_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) util::next_code_point(text, pos);
  return text.substr(0, std::min(pos, text.size()));
}

std::size_t char_count(std::string_view text) {
  std::size_t pos = 0;
  std::size_t n = 0;
  while (pos < text.size()) {
    util::next_code_point(text, pos);
    ++n;
  }
  return n;
}

// Control characters become spaces, white-space runs one space, ends trimmed.
std::string normalize_name_text(std::string_view text) {
  std::string out;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = util::next_code_point(text, pos);
    const bool control = cp < 32 || (cp >= 127 && cp <= 159);
    if (control || util::is_unicode_white_space(cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

constexpr std::string_view kSentenceEnds[] = {"。", ".", "!", "！", "?", "？", "\n"};


bool is_stored_event_kind(std::string_view kind) {
  return kind == "status" || kind == "tool_result" || kind == "assistant" || kind == "tool_call";
}

bool is_recorded_status_word(std::string_view word) {
  return word == "started" || word == "completed" || word == "failed" || word == "cancelled" ||
         word == "model_started" || word == "model_completed";
}

std::optional<std::string_view> cut_optional(std::optional<std::string_view> text, std::size_t max_chars) {
  if (!text) return std::nullopt;
  return take_chars(*text, max_chars);
}

}  // namespace subagent_runs_detail

std::string derive_subagent_display_name(std::optional<std::string_view> name, std::string_view task) {
  using namespace subagent_runs_detail;
  std::string chosen;
  if (name) chosen = normalize_name_text(*name);
  if (chosen.empty()) {
    std::size_t start = 0;
    while (start <= task.size() && chosen.empty()) {
      std::size_t cut = task.size();
      std::size_t sep_len = 0;
      for (std::string_view sep : kSentenceEnds) {
        const auto at = task.find(sep, start);
        if (at != std::string_view::npos && at < cut) {
          cut = at;
          sep_len = sep.size();
        }
      }
      chosen = normalize_name_text(task.substr(start, cut - start));
      if (cut == task.size()) break;
      start = cut + sep_len;
    }
  }
  if (chosen.empty()) chosen = normalize_name_text(task);
  if (chosen.empty()) chosen = "Subagent";
  return std::string(take_chars(chosen, kSubagentDisplayNameMaxChars));
}

db::DbResult<SubagentRunRecord> decode_subagent_run_row(const db::DbRow& row) {
  SubagentRunRecord r;
  HADREL_REPOS_TRY(parent_run_id, row_get_string_by_name(row, "parent_run_id"));
  HADREL_REPOS_TRY(id, row_get_string_by_name(row, "id"));
  HADREL_REPOS_TRY(session_id, row_get_string_by_name(row, "session_id"));
  HADREL_REPOS_TRY(agent_type, row_get_string_by_name(row, "agent_type"));
  HADREL_REPOS_TRY(status, row_get_string_by_name(row, "status"));
  HADREL_REPOS_TRY(task, row_get_string_by_name(row, "task"));
  HADREL_REPOS_TRY(created_at, row_get_i64_by_name(row, "created_at"));
  HADREL_REPOS_TRY(updated_at, row_get_i64_by_name(row, "updated_at"));
  HADREL_REPOS_TRY(work_dir, row_get_opt_string_by_name(row, "work_dir"));
  HADREL_REPOS_TRY(delivery_key, row_get_opt_string_by_name(row, "delivery_key"));
  HADREL_REPOS_TRY(report_preview, row_get_opt_string_by_name(row, "report_preview"));
  HADREL_REPOS_TRY(bound_task_id, row_get_opt_string_by_name(row, "bound_task_id"));
  HADREL_REPOS_TRY(finished_at, row_get_opt_i64_by_name(row, "finished_at"));
  HADREL_REPOS_TRY(error, row_get_opt_string_by_name(row, "error"));
  HADREL_REPOS_TRY(display_name, row_get_opt_string_by_name(row, "display_name"));

  auto root = row_get_opt_string_by_name(row, "root_run_id");
  r.root_run_id = (root && *root && !(*root)->empty()) ? std::move(**root) : parent_run_id;
  auto depth = row_get_opt_i64_by_name(row, "depth");
  r.depth = 1;
  if (depth && *depth) {
    const std::int64_t stored = **depth;
    if (stored < 0) {
      r.depth = 0;
    } else if (stored <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
      r.depth = static_cast<std::uint32_t>(stored);
    }
  }
  r.display_name = (display_name && !display_name->empty()) ? std::move(*display_name)
                                                            : derive_subagent_display_name(std::nullopt, task);
  r.id = std::move(id);
  r.parent_run_id = std::move(parent_run_id);
  r.session_id = std::move(session_id);
  r.agent_type = std::move(agent_type);
  r.status = std::move(status);
  r.task = std::move(task);
  r.work_dir = std::move(work_dir);
  r.delivery_key = std::move(delivery_key);
  r.report_preview = std::move(report_preview);
  r.bound_task_id = std::move(bound_task_id);
  r.error = std::move(error);
  r.created_at = created_at;
  r.updated_at = updated_at;
  r.finished_at = finished_at;
  return r;
}

db::DbResult<SubagentEventRecord> decode_subagent_event_row(const db::DbRow& row) {
  SubagentEventRecord e;
  HADREL_REPOS_TRY(seq, row_get_i64_by_name(row, "seq"));
  HADREL_REPOS_TRY(kind, row_get_string_by_name(row, "kind"));
  HADREL_REPOS_TRY(summary, row_get_string_by_name(row, "summary"));
  HADREL_REPOS_TRY(created_at, row_get_i64_by_name(row, "created_at"));
  HADREL_REPOS_TRY(tool_name, row_get_opt_string_by_name(row, "tool_name"));
  HADREL_REPOS_TRY(call_id, row_get_opt_string_by_name(row, "call_id"));
  HADREL_REPOS_TRY(is_error, row_get_opt_i64_by_name(row, "is_error"));
  HADREL_REPOS_TRY(status_code, row_get_opt_string_by_name(row, "status_code"));
  e.seq = seq;
  e.kind = std::move(kind);
  e.summary = std::move(summary);
  e.created_at = created_at;
  e.tool_name = std::move(tool_name);
  e.call_id = std::move(call_id);
  if (is_error) e.is_error = *is_error != 0;
  e.status_code = std::move(status_code);
  return e;
}

db::DbStatus insert_subagent_run(db::DbConnection& conn, std::string_view id, std::string_view parent_run_id,
                                 std::string_view root_run_id, std::string_view session_id,
                                 std::string_view agent_type, std::string_view task,
                                 std::optional<std::string_view> name, std::string_view work_dir,
                                 std::optional<std::string_view> bound_task_id, std::uint32_t depth) {
  const std::int64_t now = util::now_unix_ms();
  const std::string_view root = root_run_id.empty() ? parent_run_id : root_run_id;
  const std::int64_t stored_depth = depth <= 1 ? 1 : static_cast<std::int64_t>(depth);
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "INSERT OR REPLACE INTO subagent_runs (id, parent_run_id, root_run_id, depth, session_id, agent_type, status, "
      "task, display_name, work_dir, bound_task_id, created_at, updated_at, finished_at, delivery_key, "
      "report_preview, error, report_text) "
      "VALUES (?, ?, ?, ?, ?, ?, 'running', ?, ?, ?, ?, ?, ?, NULL, NULL, NULL, NULL, NULL)",
      id, parent_run_id, root, stored_depth, session_id, agent_type,
      subagent_runs_detail::take_chars(task, kSubagentTaskMaxChars), derive_subagent_display_name(name, task),
      work_dir, bound_task_id, now, now));
  return {};
}

db::DbResult<bool> finish_subagent_run(db::DbConnection& conn, std::string_view id, std::string_view status,
                                       std::optional<std::string_view> report_preview,
                                       std::optional<std::string_view> delivery_key,
                                       std::optional<std::string_view> error) {
  const std::int64_t now = util::now_unix_ms();
  HADREL_REPOS_TRY(changed, conn.execute_cached_with(
                                "UPDATE subagent_runs SET status = ?, report_preview = ?, delivery_key = ?, error = ?, "
                                "finished_at = ?, updated_at = ? WHERE id = ? AND status IN ('running', 'queued')",
                                status, report_preview, delivery_key, error, now, now, id));
  return changed > 0;
}

db::DbStatus set_subagent_report_text(db::DbConnection& conn, std::string_view id, std::string_view report_text) {
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "UPDATE subagent_runs SET report_text = ? WHERE id = ? AND status <> 'cancelled'",
      subagent_runs_detail::take_chars(report_text, kSubagentReportMaxChars), id));
  return {};
}

db::DbResult<std::optional<SubagentRunRecord>> get_subagent_run(db::DbConnection& conn, std::string_view id) {
  return repo_support::read_single_row(conn, "SELECT * FROM subagent_runs WHERE id = ?", db::db_params(id),
                                       decode_subagent_run_row);
}

db::DbResult<std::optional<SubagentRunDetail>> get_subagent_run_detail(db::DbConnection& conn,
                                                                       std::string_view session_id,
                                                                       std::string_view id) {
  using namespace subagent_runs_detail;
  HADREL_REPOS_TRY(run, get_subagent_run(conn, id));
  if (!run || run->session_id != session_id) return std::optional<SubagentRunDetail>{};
  HADREL_REPOS_TRY(report_row, conn.query_row_cached("SELECT report_text FROM subagent_runs WHERE id = ? AND "
                                                     "session_id = ?",
                                                     *db::db_params(id, session_id)));
  std::optional<std::string> report_text;
  if (report_row) {
    HADREL_REPOS_TRY(text, report_row->get_opt_string(0));
    report_text = std::move(text);
  }
  HADREL_REPOS_TRY(events, repo_support::read_row_list(
                               conn,
                               "SELECT * FROM subagent_events WHERE sub_run_id = ? AND session_id = ? "
                               "ORDER BY seq ASC LIMIT 200",
                               db::db_params(id, session_id), decode_subagent_event_row));
  SubagentRunDetail d;
  d.truncated = (!report_text && run->report_preview) ||
                (report_text && char_count(*report_text) >= kSubagentReportMaxChars) ||
                char_count(run->task) >= kSubagentTaskMaxChars ||
                static_cast<std::int64_t>(events.size()) >= kSubagentEventsKept;
  for (const auto& event : events) {
    if (char_count(event.summary) >= kSubagentEventSummaryMaxChars) d.truncated = true;
  }
  if (report_text) {
    d.report = std::move(report_text);
    d.report_source = "report";
  } else if (run->report_preview) {
    d.report = run->report_preview;
    d.report_source = "preview";
  } else {
    d.report_source = "none";
  }
  d.has_events = !events.empty();
  d.events = std::move(events);
  d.id = std::move(run->id);
  d.parent_run_id = std::move(run->parent_run_id);
  d.root_run_id = std::move(run->root_run_id);
  d.session_id = std::move(run->session_id);
  d.agent_type = std::move(run->agent_type);
  d.status = std::move(run->status);
  d.task = std::move(run->task);
  d.display_name = std::move(run->display_name);
  d.depth = run->depth;
  d.error = std::move(run->error);
  d.created_at = run->created_at;
  d.updated_at = run->updated_at;
  d.finished_at = run->finished_at;
  return std::optional<SubagentRunDetail>{std::move(d)};
}

db::DbResult<std::vector<SubagentRunRecord>> list_subagent_runs(db::DbConnection& conn, std::string_view session_id,
                                                                bool active_only) {
  if (active_only) {
    return repo_support::read_row_list(conn,
                                       "SELECT * FROM subagent_runs WHERE session_id = ? AND status IN "
                                       "('running', 'queued') ORDER BY created_at DESC LIMIT 50",
                                       db::db_params(session_id), decode_subagent_run_row);
  }
  return repo_support::read_row_list(
      conn, "SELECT * FROM subagent_runs WHERE session_id = ? ORDER BY created_at DESC LIMIT 50",
      db::db_params(session_id), decode_subagent_run_row);
}

db::DbStatus append_subagent_event(db::DbConnection& conn, std::string_view session_id, std::string_view run_id,
                                   std::string_view kind, std::string_view summary,
                                   std::optional<std::string_view> tool_name, std::optional<std::string_view> call_id,
                                   std::optional<bool> is_error, std::optional<std::string_view> status_code) {
  using namespace subagent_runs_detail;
  if (!is_stored_event_kind(kind)) return {};
  const bool logs_cancellation = kind == "status" && status_code == std::optional<std::string_view>("cancelled");
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "INSERT INTO subagent_events (sub_run_id, session_id, kind, summary, tool_name, call_id, is_error, "
      "status_code, created_at) SELECT id, session_id, ?, ?, ?, ?, ?, ?, ? FROM subagent_runs "
      "WHERE id = ? AND session_id = ? AND (status <> 'cancelled' OR ? = 1)",
      kind, take_chars(summary, kSubagentEventSummaryMaxChars), cut_optional(tool_name, kSubagentEventFieldMaxChars),
      cut_optional(call_id, kSubagentEventFieldMaxChars), is_error, status_code, util::now_unix_ms(), run_id,
      session_id, logs_cancellation));
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "DELETE FROM subagent_events WHERE sub_run_id = ? AND seq NOT IN "
      "(SELECT seq FROM subagent_events WHERE sub_run_id = ? ORDER BY seq DESC LIMIT ?)",
      run_id, run_id, kSubagentEventsKept));
  return {};
}

db::DbStatus record_subagent_status_event(db::DbConnection& conn, std::string_view session_id,
                                          std::string_view run_id, std::string_view status,
                                          std::string_view summary) {
  if (!subagent_runs_detail::is_recorded_status_word(status)) return {};
  return append_subagent_event(conn, session_id, run_id, "status", summary, std::nullopt, std::nullopt, std::nullopt,
                               status);
}

db::DbResult<std::uint64_t> cancel_subagent_runs_of_root(db::DbConnection& conn, std::string_view root_run_id) {
  const std::int64_t now = util::now_unix_ms();
  return conn.execute_cached_with(
      "UPDATE subagent_runs SET status = 'cancelled', error = 'parent_cancelled', finished_at = ?, updated_at = ? "
      "WHERE (root_run_id = ? OR (root_run_id IS NULL AND parent_run_id = ?)) AND status IN ('running', 'queued')",
      now, now, root_run_id, root_run_id);
}

db::DbResult<std::uint64_t> kill_subagent_tree(db::DbConnection& conn, std::string_view session_id,
                                               std::string_view run_id) {
  std::vector<std::string> stack{std::string(run_id)};
  std::unordered_set<std::string> visited;
  std::uint64_t cancelled = 0;
  while (!stack.empty()) {
    std::string current = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(current).second) continue;
    HADREL_REPOS_TRY(children, conn.query_rows("SELECT id FROM subagent_runs WHERE session_id = ? AND "
                                               "parent_run_id = ?",
                                               *db::db_params(session_id, current)));
    for (const auto& child : children) {
      HADREL_REPOS_TRY(child_id, child.get_string(0));
      stack.push_back(std::move(child_id));
    }
    const std::int64_t now = util::now_unix_ms();
    HADREL_REPOS_TRY(changed, conn.execute_cached_with(
                                  "UPDATE subagent_runs SET status = 'cancelled', error = 'user_killed', "
                                  "finished_at = ?, updated_at = ? WHERE id = ? AND session_id = ? AND "
                                  "status IN ('running', 'queued')",
                                  now, now, current, session_id));
    if (changed > 0) ++cancelled;
  }
  return cancelled;
}

}  // namespace hadrel::repos
