#include <hadrel_repos/scheduled_tasks.hpp>

#include <hadrel_db/scheduled_task_fingerprint.hpp>
#include <hadrel_repos/message_fields.hpp>
#include <hadrel_repos/row_readers.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/ids.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "repo_support.hpp"

namespace hadrel::repos {

namespace scheduled_tasks_detail {

constexpr std::string_view kSelectById = "SELECT * FROM scheduled_tasks WHERE id = ?";

std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

std::optional<std::string> encoded_run_hints(const std::optional<RunHints>& hints) {
  if (!hints) return std::nullopt;
  return encode_run_hints_json(*hints);
}

std::int64_t next_version_stamp(std::int64_t now, std::int64_t stored) {
  const std::int64_t bumped = stored == std::numeric_limits<std::int64_t>::max() ? stored : stored + 1;
  return std::max(now, bumped);
}

// One insert attempt followed by its read-back.
db::DbResult<ScheduledTaskRecord> insert_and_read_back(db::DbConnection& conn, const ScheduledTaskRecord& task,
                                                       const std::string& config_json,
                                                       const std::optional<std::string>& hints_json,
                                                       const std::optional<std::string>& fingerprint,
                                                       std::int64_t now, std::optional<std::int64_t> next_run_at) {
  HADREL_REPOS_TRY(params, db::db_params(task.id, task.name, task.prompt, task.schedule_kind, config_json,
                                         task.enabled, task.work_dir, task.mode, task.model_tier, hints_json,
                                         task.target_session_id, fingerprint, now, now, next_run_at));
  HADREL_REPOS_CHECK(conn.execute_cached(
      "INSERT INTO scheduled_tasks (id, name, prompt, schedule_kind, schedule_config, enabled, work_dir, mode, "
      "model_tier, run_hints, target_session_id, fingerprint, created_at, updated_at, last_run_at, next_run_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?)",
      std::move(params)));
  HADREL_REPOS_TRY(stored, get_scheduled_task(conn, task.id));
  if (!stored) return std::unexpected(db::DbError::message("scheduled task just created must exist"));
  return std::move(*stored);
}

}  // namespace scheduled_tasks_detail

bool ScheduledTaskPatch::empty() const noexcept {
  return !name && !prompt && !schedule_kind && !schedule_config && !enabled && !mode && !work_dir && !model_tier &&
         !target_session_id && !pause_reason && !recipe_json && !last_tick_fingerprint && !run_hints &&
         !next_run_at;
}

bool ScheduledTaskPatch::touches_fingerprint_inputs() const noexcept {
  return name || prompt || schedule_kind || schedule_config || work_dir || mode || model_tier || run_hints ||
         target_session_id;
}

db::DbResult<ScheduledTaskRecord> decode_scheduled_task_row(const db::DbRow& row) {
  ScheduledTaskRecord r;
  HADREL_REPOS_TRY(config_text, row_get_string_by_name(row, "schedule_config"));
  r.schedule_config = decode_schedule_config_json(config_text);
  HADREL_REPOS_TRY(id, row_get_string_by_name(row, "id"));
  HADREL_REPOS_TRY(name, row_get_string_by_name(row, "name"));
  HADREL_REPOS_TRY(prompt, row_get_string_by_name(row, "prompt"));
  HADREL_REPOS_TRY(schedule_kind, row_get_string_by_name(row, "schedule_kind"));
  HADREL_REPOS_TRY(enabled, row_get_i64_by_name(row, "enabled"));
  HADREL_REPOS_TRY(work_dir, row_get_opt_string_by_name(row, "work_dir"));
  HADREL_REPOS_TRY(mode, row_get_string_by_name(row, "mode"));
  HADREL_REPOS_TRY(model_tier, row_get_opt_string_by_name(row, "model_tier"));
  // NULL, empty or unreadable hints read as none; a missing column still fails.
  HADREL_REPOS_TRY(hints_text, row_get_opt_string_by_name(row, "run_hints"));
  r.run_hints = decode_run_hints_json(scheduled_tasks_detail::as_view(hints_text));
  HADREL_REPOS_TRY(target_session_id, row_get_opt_string_by_name(row, "target_session_id"));
  HADREL_REPOS_TRY(created_at, row_get_i64_by_name(row, "created_at"));
  HADREL_REPOS_TRY(updated_at, row_get_i64_by_name(row, "updated_at"));
  HADREL_REPOS_TRY(last_run_at, row_get_opt_i64_by_name(row, "last_run_at"));
  HADREL_REPOS_TRY(next_run_at, row_get_opt_i64_by_name(row, "next_run_at"));
  HADREL_REPOS_TRY(pause_reason, row_get_opt_string_by_name(row, "pause_reason"));
  HADREL_REPOS_TRY(recipe_json, row_get_opt_string_by_name(row, "recipe_json"));
  HADREL_REPOS_TRY(last_tick_fingerprint, row_get_opt_string_by_name(row, "last_tick_fingerprint"));
  r.id = std::move(id);
  r.name = std::move(name);
  r.prompt = std::move(prompt);
  r.schedule_kind = std::move(schedule_kind);
  r.enabled = enabled == 1;
  r.work_dir = std::move(work_dir);
  r.mode = std::move(mode);
  r.model_tier = std::move(model_tier);
  r.target_session_id = std::move(target_session_id);
  r.created_at = created_at;
  r.updated_at = updated_at;
  r.last_run_at = last_run_at;
  r.next_run_at = next_run_at;
  r.pause_reason = std::move(pause_reason);
  r.recipe_json = std::move(recipe_json);
  r.last_tick_fingerprint = std::move(last_tick_fingerprint);
  return r;
}

db::DbResult<std::optional<ScheduledTaskRecord>> get_scheduled_task(db::DbConnection& conn, std::string_view id) {
  return repo_support::read_single_row(conn, scheduled_tasks_detail::kSelectById, db::db_params(id),
                                       decode_scheduled_task_row);
}

db::DbResult<std::optional<ScheduledTaskRecord>> find_scheduled_task_by_fingerprint(db::DbConnection& conn,
                                                                                    std::string_view fingerprint) {
  return repo_support::read_single_row(
      conn, "SELECT * FROM scheduled_tasks WHERE fingerprint = ? ORDER BY created_at ASC, id ASC LIMIT 1",
      db::db_params(fingerprint), decode_scheduled_task_row);
}

db::DbResult<std::vector<ScheduledTaskRecord>> list_scheduled_tasks(db::DbConnection& conn) {
  return repo_support::read_row_list(conn, "SELECT * FROM scheduled_tasks ORDER BY created_at DESC",
                                     db::db_params(), decode_scheduled_task_row);
}

db::DbResult<std::string> scheduled_task_record_fingerprint(const ScheduledTaskRecord& task) {
  HADREL_REPOS_TRY(config_json, encode_schedule_config_json(task.schedule_config));
  const auto hints_json = scheduled_tasks_detail::encoded_run_hints(task.run_hints);
  using scheduled_tasks_detail::as_view;
  return db::scheduled_task_fingerprint(task.name, task.prompt, task.schedule_kind, config_json,
                                        as_view(task.work_dir), task.mode, as_view(task.model_tier),
                                        as_view(hints_json), as_view(task.target_session_id));
}

db::DbResult<ScheduledTaskCreateOutcome> create_scheduled_task(db::DbConnection& conn, ScheduledTaskRecord& task,
                                                               const ScheduledTaskCreateOptions& options) {
  if (task.id.empty()) task.id = util::generate_nanoid(util::kNanoidAlphabet, kScheduledTaskIdLength);
  const std::int64_t now = util::now_unix_ms();
  HADREL_REPOS_TRY(config_json, encode_schedule_config_json(task.schedule_config));
  const auto hints_json = scheduled_tasks_detail::encoded_run_hints(task.run_hints);
  if (task.mode.empty()) task.mode = "execute";
  std::optional<std::string> fingerprint;
  if (!options.skip_fingerprint) {
    HADREL_REPOS_TRY(computed, scheduled_task_record_fingerprint(task));
    fingerprint = std::move(computed);
  }
  for (int attempt = 1;; ++attempt) {
    auto stored = scheduled_tasks_detail::insert_and_read_back(conn, task, config_json, hints_json, fingerprint, now,
                                                               options.next_run_at);
    if (stored) return ScheduledTaskCreateOutcome{ScheduledTaskCreateKind::Created, std::move(*stored)};
    if (db::db_error_is_unique_violation(stored.error()) && fingerprint) {
      HADREL_REPOS_TRY(existing, find_scheduled_task_by_fingerprint(conn, *fingerprint));
      if (existing) return ScheduledTaskCreateOutcome{ScheduledTaskCreateKind::Existing, std::move(*existing)};
    }
    if (!db::db_error_is_busy(stored.error()) || attempt >= kScheduledTaskCreateAttempts) {
      return std::unexpected(std::move(stored.error()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + 2 * attempt));
  }
}

db::DbResult<ScheduledTaskUpdateOutcome> update_scheduled_task(db::DbConnection& conn, std::string_view id,
                                                               std::optional<std::int64_t> expected_updated_at,
                                                               const ScheduledTaskPatch& patch) {
  HADREL_REPOS_TRY(current, get_scheduled_task(conn, id));
  if (!current) return ScheduledTaskUpdateOutcome{ScheduledTaskUpdateKind::NotFound, std::nullopt};
  if (expected_updated_at && *expected_updated_at != current->updated_at) {
    return ScheduledTaskUpdateOutcome{ScheduledTaskUpdateKind::Conflict, std::move(current)};
  }
  if (patch.empty()) return ScheduledTaskUpdateOutcome{ScheduledTaskUpdateKind::Updated, std::move(current)};

  ScheduledTaskRecord merged = *current;
  if (patch.name) merged.name = *patch.name;
  if (patch.prompt) merged.prompt = *patch.prompt;
  if (patch.schedule_kind) merged.schedule_kind = *patch.schedule_kind;
  if (patch.schedule_config) merged.schedule_config = *patch.schedule_config;
  if (patch.enabled) merged.enabled = *patch.enabled;
  if (patch.mode) merged.mode = patch.mode->empty() ? std::string("execute") : *patch.mode;
  if (patch.work_dir) merged.work_dir = *patch.work_dir;
  if (patch.model_tier) merged.model_tier = *patch.model_tier;
  if (patch.target_session_id) merged.target_session_id = *patch.target_session_id;
  if (patch.pause_reason) merged.pause_reason = *patch.pause_reason;
  if (patch.recipe_json) merged.recipe_json = *patch.recipe_json;
  if (patch.last_tick_fingerprint) merged.last_tick_fingerprint = *patch.last_tick_fingerprint;
  if (patch.run_hints) merged.run_hints = *patch.run_hints;

  // A task without a fingerprint never gets one here.
  std::optional<std::string> fingerprint;
  {
    HADREL_REPOS_TRY(params, db::db_params(id));
    HADREL_REPOS_TRY(row, conn.query_row_cached("SELECT fingerprint FROM scheduled_tasks WHERE id = ?",
                                                std::move(params)));
    if (row) {
      HADREL_REPOS_TRY(stored_fingerprint, row_get_opt_string_by_name(*row, "fingerprint"));
      fingerprint = std::move(stored_fingerprint);
    }
  }
  if (fingerprint && patch.touches_fingerprint_inputs()) {
    HADREL_REPOS_TRY(recomputed, scheduled_task_record_fingerprint(merged));
    fingerprint = std::move(recomputed);
  }

  const std::int64_t new_updated_at =
      scheduled_tasks_detail::next_version_stamp(util::now_unix_ms(), current->updated_at);
  HADREL_REPOS_TRY(config_json, encode_schedule_config_json(merged.schedule_config));
  const auto hints_json = scheduled_tasks_detail::encoded_run_hints(merged.run_hints);

  // Fixed column list; only the next_run_at assignment and the version guard vary.
  std::string sql =
      "UPDATE scheduled_tasks SET name = ?, prompt = ?, schedule_kind = ?, schedule_config = ?, enabled = ?, "
      "work_dir = ?, mode = ?, model_tier = ?, run_hints = ?, target_session_id = ?, fingerprint = ?, "
      "pause_reason = ?, recipe_json = ?, last_tick_fingerprint = ?, consecutive_terminal_hits = 0, "
      "last_terminal_code = NULL, updated_at = ?";
  HADREL_REPOS_TRY(params, db::db_params(merged.name, merged.prompt, merged.schedule_kind, config_json,
                                         merged.enabled, merged.work_dir, merged.mode, merged.model_tier, hints_json,
                                         merged.target_session_id, fingerprint, merged.pause_reason,
                                         merged.recipe_json, merged.last_tick_fingerprint, new_updated_at));
  if (patch.next_run_at) {
    sql.append(", next_run_at = ?");
    HADREL_REPOS_TRY(value, db::to_db_param(*patch.next_run_at));
    params.push_back(std::move(value));
  }
  sql.append(" WHERE id = ?");
  HADREL_REPOS_TRY(id_value, db::to_db_param(id));
  params.push_back(std::move(id_value));
  if (expected_updated_at) {
    sql.append(" AND updated_at = ?");
    HADREL_REPOS_TRY(guard_value, db::to_db_param(current->updated_at));
    params.push_back(std::move(guard_value));
  }

  auto changed = conn.execute_cached(sql, std::move(params));
  if (!changed) {
    if (db::db_error_is_unique_violation(changed.error()) && fingerprint) {
      HADREL_REPOS_TRY(other, find_scheduled_task_by_fingerprint(conn, *fingerprint));
      if (other) return ScheduledTaskUpdateOutcome{ScheduledTaskUpdateKind::Duplicate, std::move(other)};
    }
    return std::unexpected(std::move(changed.error()));
  }
  HADREL_REPOS_TRY(after, get_scheduled_task(conn, id));
  if (*changed > 0) {
    if (!after) return std::unexpected(db::DbError::message("scheduled task just updated must exist"));
    return ScheduledTaskUpdateOutcome{ScheduledTaskUpdateKind::Updated, std::move(after)};
  }
  if (!after) return ScheduledTaskUpdateOutcome{ScheduledTaskUpdateKind::NotFound, std::nullopt};
  return ScheduledTaskUpdateOutcome{ScheduledTaskUpdateKind::Conflict, std::move(after)};
}

db::DbResult<bool> advance_scheduled_task_next_run(db::DbConnection& conn, std::string_view id,
                                                   std::int64_t expected_next_run_at,
                                                   std::optional<std::int64_t> new_next_run_at, bool one_shot) {
  if (one_shot) {
    new_next_run_at.reset();
  } else if (new_next_run_at && *new_next_run_at <= expected_next_run_at) {
    return false;
  }
  HADREL_REPOS_TRY(params, db::db_params(new_next_run_at, one_shot, id, expected_next_run_at));
  HADREL_REPOS_TRY(changed, conn.execute_cached("UPDATE scheduled_tasks SET next_run_at = ?, "
                                                "enabled = CASE WHEN ? = 1 THEN 0 ELSE enabled END "
                                                "WHERE id = ? AND enabled = 1 AND next_run_at = ?",
                                                std::move(params)));
  return changed == 1;
}

db::DbStatus set_scheduled_task_run_times(db::DbConnection& conn, std::string_view id,
                                          std::optional<std::int64_t> last_run_at,
                                          std::optional<std::optional<std::int64_t>> next_run_at) {
  if (!last_run_at && !next_run_at) return {};
  std::string sql = "UPDATE scheduled_tasks SET ";
  db::DbParams params;
  if (last_run_at) {
    sql.append("last_run_at = ?");
    params.push_back(db::DbValue::integer(*last_run_at));
  }
  if (next_run_at) {
    if (last_run_at) sql.append(", ");
    sql.append("next_run_at = ?");
    params.push_back(*next_run_at ? db::DbValue::integer(**next_run_at) : db::DbValue::null());
  }
  sql.append(" WHERE id = ?");
  HADREL_REPOS_TRY(id_value, db::to_db_param(id));
  params.push_back(std::move(id_value));
  HADREL_REPOS_CHECK(conn.execute_cached(sql, std::move(params)));
  return {};
}

db::DbResult<std::optional<ScheduledTaskTerminalHits>> get_scheduled_task_terminal_hits(db::DbConnection& conn,
                                                                                        std::string_view id) {
  return repo_support::read_single_row(
      conn, "SELECT consecutive_terminal_hits, last_terminal_code FROM scheduled_tasks WHERE id = ?",
      db::db_params(id), [](const db::DbRow& row) -> db::DbResult<ScheduledTaskTerminalHits> {
        HADREL_REPOS_TRY(count, row_get_opt_i64_by_name(row, "consecutive_terminal_hits"));
        HADREL_REPOS_TRY(code, row_get_opt_string_by_name(row, "last_terminal_code"));
        return ScheduledTaskTerminalHits{count.value_or(0), std::move(code)};
      });
}

db::DbStatus set_scheduled_task_terminal_hits(db::DbConnection& conn, std::string_view id, std::int64_t count,
                                              std::optional<std::string_view> code) {
  const std::int64_t stored_count = std::max<std::int64_t>(count, 0);
  const std::optional<std::string_view> stored_code = stored_count > 0 ? code : std::nullopt;
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "UPDATE scheduled_tasks SET consecutive_terminal_hits = ?, last_terminal_code = ? WHERE id = ?",
      stored_count, stored_code, id));
  return {};
}

db::DbStatus set_scheduled_task_tick_fingerprint(db::DbConnection& conn, std::string_view id,
                                                 std::optional<std::string_view> fingerprint) {
  HADREL_REPOS_CHECK(conn.execute_cached_with("UPDATE scheduled_tasks SET last_tick_fingerprint = ? WHERE id = ?",
                                              fingerprint, id));
  return {};
}

db::DbStatus pause_scheduled_task_for_quota(db::DbConnection& conn, std::string_view id,
                                            std::int64_t expected_updated_at) {
  HADREL_REPOS_TRY(task, get_scheduled_task(conn, id));
  if (!task || !task->enabled || task->updated_at != expected_updated_at) return {};
  ScheduledTaskPatch patch;
  patch.enabled = false;
  patch.next_run_at.emplace();  // NULL
  patch.pause_reason.emplace("quota");
  HADREL_REPOS_CHECK(update_scheduled_task(conn, id, expected_updated_at, patch));
  return {};
}

}  // namespace hadrel::repos
