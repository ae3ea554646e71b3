// The scheduled tasks repository (`scheduled_tasks`): automation definitions,
// their schedule bookkeeping and the duplicate guard on the definition
// fingerprint.
//
// Stateless functions over a caller-owned connection; thread-safe as far as
// each connection is used by one thread at a time. Every call blocks on SQL,
// and create_scheduled_task may sleep up to about a second while the store is
// busy: asynchronous callers run them on the blocking pool.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_db/row.hpp>
#include <hadrel_repos/message_documents.hpp>
#include <hadrel_repos/schedule_config.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

// Attempts of create_scheduled_task while the store is busy.
inline constexpr int kScheduledTaskCreateAttempts = 32;
// Length of the ids drawn for new tasks.
inline constexpr std::size_t kScheduledTaskIdLength = 10;

struct ScheduledTaskRecord {
  std::string id{};
  std::string name{};
  std::string prompt{};
  std::string schedule_kind{};
  ScheduleConfig schedule_config{};
  bool enabled = true;
  std::optional<std::string> work_dir{};
  std::string mode{};
  std::optional<std::string> model_tier{};
  std::optional<RunHints> run_hints{};
  std::optional<std::string> target_session_id{};
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;  // also the version stamp of the definition
  std::optional<std::int64_t> last_run_at{};
  std::optional<std::int64_t> next_run_at{};
  std::optional<std::string> pause_reason{};
  std::optional<std::string> recipe_json{};
  std::optional<std::string> last_tick_fingerprint{};

  bool operator==(const ScheduledTaskRecord&) const = default;
};

// Patch field states: an outer absent optional leaves the field unchanged; for
// the nullable columns an inner absent optional stores NULL.
struct ScheduledTaskPatch {
  std::optional<std::string> name{};
  std::optional<std::string> prompt{};
  std::optional<std::string> schedule_kind{};
  std::optional<ScheduleConfig> schedule_config{};
  std::optional<bool> enabled{};
  std::optional<std::string> mode{};  // an empty text stores "execute"
  std::optional<std::optional<std::string>> work_dir{};
  std::optional<std::optional<std::string>> model_tier{};
  std::optional<std::optional<std::string>> target_session_id{};
  std::optional<std::optional<std::string>> pause_reason{};
  std::optional<std::optional<std::string>> recipe_json{};
  std::optional<std::optional<std::string>> last_tick_fingerprint{};
  std::optional<std::optional<RunHints>> run_hints{};
  std::optional<std::optional<std::int64_t>> next_run_at{};

  // Every field unchanged.
  bool empty() const noexcept;
  // Sets any of the fields the definition fingerprint is computed from.
  bool touches_fingerprint_inputs() const noexcept;
};

struct ScheduledTaskCreateOptions {
  std::optional<std::int64_t> next_run_at{};
  // Store without a fingerprint: the task never takes part in duplicate detection.
  bool skip_fingerprint = false;
};

enum class ScheduledTaskCreateKind { Created, Existing };

struct ScheduledTaskCreateOutcome {
  ScheduledTaskCreateKind kind = ScheduledTaskCreateKind::Created;
  // Created: the stored new task; Existing: the older task with the same fingerprint.
  ScheduledTaskRecord record{};
};

enum class ScheduledTaskUpdateKind { Updated, Conflict, NotFound, Duplicate };

struct ScheduledTaskUpdateOutcome {
  ScheduledTaskUpdateKind kind = ScheduledTaskUpdateKind::Updated;
  // Updated: the task as stored after the update; Conflict: the current task;
  // Duplicate: the other task with the same fingerprint; NotFound: absent.
  std::optional<ScheduledTaskRecord> record{};
};

struct ScheduledTaskTerminalHits {
  std::int64_t consecutive_hits = 0;
  std::optional<std::string> last_code{};

  bool operator==(const ScheduledTaskTerminalHits&) const = default;
};

// Decodes by column name: schedule_config first, then the other columns in
// record order; the first failing column ends the decoding. A schedule or run
// hints text that does not read gives the empty schedule or no hints.
db::DbResult<ScheduledTaskRecord> decode_scheduled_task_row(const db::DbRow& row);

// Absent when no task has this id.
db::DbResult<std::optional<ScheduledTaskRecord>> get_scheduled_task(db::DbConnection& conn, std::string_view id);
// The oldest task (created_at, then id) with this fingerprint.
db::DbResult<std::optional<ScheduledTaskRecord>> find_scheduled_task_by_fingerprint(db::DbConnection& conn,
                                                                                    std::string_view fingerprint);
// Every task, newest created_at first.
db::DbResult<std::vector<ScheduledTaskRecord>> list_scheduled_tasks(db::DbConnection& conn);

// Inserts the task (an empty id gets a new one, an empty mode becomes
// "execute", in `task` too), or answers Existing with the older task of the
// same definition. Retries a busy store up to kScheduledTaskCreateAttempts
// times, sleeping 3, 5, 7 ... 63 ms on the calling thread. A task deleted
// by another writer before its read-back gives the Message error
// "scheduled task just created must exist".
db::DbResult<ScheduledTaskCreateOutcome> create_scheduled_task(db::DbConnection& conn, ScheduledTaskRecord& task,
                                                               const ScheduledTaskCreateOptions& options);

// Applies the patch, guarded by `expected_updated_at` when given. Every write
// bumps updated_at and resets the terminal-hit state. A task deleted by another
// writer before its read-back gives the Message error "scheduled task just
// updated must exist".
db::DbResult<ScheduledTaskUpdateOutcome> update_scheduled_task(db::DbConnection& conn, std::string_view id,
                                                               std::optional<std::int64_t> expected_updated_at,
                                                               const ScheduledTaskPatch& patch);

// Compare-and-set of next_run_at on an enabled task; a one-shot claim also
// disables the task and clears next_run_at. True when this call moved it on.
db::DbResult<bool> advance_scheduled_task_next_run(db::DbConnection& conn, std::string_view id,
                                                   std::int64_t expected_next_run_at,
                                                   std::optional<std::int64_t> new_next_run_at, bool one_shot);

// `next_run_at`: absent leaves it, an inner absent stores NULL. Leaves updated_at.
db::DbStatus set_scheduled_task_run_times(db::DbConnection& conn, std::string_view id,
                                          std::optional<std::int64_t> last_run_at,
                                          std::optional<std::optional<std::int64_t>> next_run_at);

// Absent when the task does not exist.
db::DbResult<std::optional<ScheduledTaskTerminalHits>> get_scheduled_task_terminal_hits(db::DbConnection& conn,
                                                                                        std::string_view id);
// A negative count stores 0; the code is kept only with a positive count.
db::DbStatus set_scheduled_task_terminal_hits(db::DbConnection& conn, std::string_view id, std::int64_t count,
                                              std::optional<std::string_view> code);

db::DbStatus set_scheduled_task_tick_fingerprint(db::DbConnection& conn, std::string_view id,
                                                 std::optional<std::string_view> fingerprint);

// Disables an enabled task still at `expected_updated_at`, clears its next run
// and marks it paused for "quota"; otherwise does nothing. Only errors fail.
db::DbStatus pause_scheduled_task_for_quota(db::DbConnection& conn, std::string_view id,
                                            std::int64_t expected_updated_at);

// The definition fingerprint of a record (config and hints encoded as stored).
db::DbResult<std::string> scheduled_task_record_fingerprint(const ScheduledTaskRecord& task);

}  // namespace hadrel::repos
