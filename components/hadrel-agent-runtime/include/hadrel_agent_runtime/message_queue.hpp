// The run input queue: what the user types while a run is busy, kept per
// session in `run_input_queue` in queue order (priority descending, then
// position, creation time and id ascending). Rows are changed only by
// conditional statements that name the expected revision; a row whose
// priority is 100 or more has been handed to its run and can no longer be
// edited, moved or promoted. Failures are texts "RUN_INPUT_<CODE>: <message>"
// or a database error's text.
//
// Functions over a caller-owned connection block on SQL (one thread at a time
// per connection). The session snapshot map is process-wide and safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>

namespace hadrel::agent_runtime {

// Rows at or above this priority were already handed to their run.
inline constexpr std::int64_t kDispatchedRunInputPriority = 100;
// The distance between neighbouring positions.
inline constexpr std::int64_t kRunInputPositionStep = 1024;

inline constexpr std::string_view kRunInputEmpty = "RUN_INPUT_EMPTY: 消息不能为空";
inline constexpr std::string_view kRunInputNotFound = "RUN_INPUT_NOT_FOUND: 队列项不存在";
inline constexpr std::string_view kRunInputTakenByAgent = "RUN_INPUT_NOT_FOUND: 队列项已被 Agent 接收";
inline constexpr std::string_view kRunInputRevisionConflict = "RUN_INPUT_REVISION_CONFLICT: 队列项已发生变化";
inline constexpr std::string_view kRunInputAlreadyDispatched =
    "RUN_INPUT_ALREADY_DISPATCHED: 消息已提交给 Agent，正在等待安全注入点";
inline constexpr std::string_view kRunInputNoRun = "RUN_INPUT_RUN_NOT_ACTIVE: 当前运行不存在";
inline constexpr std::string_view kRunInputRunNotStarted = "RUN_INPUT_RUN_NOT_ACTIVE: 当前运行不存在或尚未开始";
inline constexpr std::string_view kRunInputRunEnded = "RUN_INPUT_RUN_NOT_ACTIVE: 当前运行已结束";
inline constexpr std::string_view kRunInputItemOfOtherRun = "RUN_INPUT_RUN_MISMATCH: 队列项不属于当前运行";
inline constexpr std::string_view kRunInputRunOfOtherSession = "RUN_INPUT_RUN_MISMATCH: 运行不属于当前会话";
inline constexpr std::string_view kRunInputOrderConflict = "RUN_INPUT_QUEUE_CONFLICT: 排队顺序已发生变化，请重试";
inline constexpr std::string_view kRunInputReferenceMoved = "RUN_INPUT_QUEUE_CONFLICT: 排序参照项已发生变化";
inline constexpr std::string_view kRunInputOneReference =
    "RUN_INPUT_QUEUE_CONFLICT: beforeId/afterId 必须且只能提供一个";

using RunInputResult = std::expected<RunInputQueueItem, std::string>;

// No text means followUp. The trimmed text is matched exactly ("steer",
// "followUp", "nextTurn", "next", "follow_up", "next_turn"), then ASCII
// lower-cased ("followup", "follow-up", "nextturn", ...). Otherwise
// "unsupported run input mode: <text>".
std::expected<types::RunInputMode, std::string> parse_run_input_mode(std::optional<std::string_view> text);

// The session's queue in queue order; an unrecognised stored mode reads as steer.
db::DbResult<std::vector<RunInputQueueItem>> load_run_input_queue(db::DbConnection& conn, std::string_view session_id);

// The loaded queue and the index of the item, checked against its revision
// and against having been handed to the run already.
struct FoundRunInput {
  std::vector<RunInputQueueItem> items;
  std::size_t index = 0;
};
std::expected<FoundRunInput, std::string> find_run_input_item(db::DbConnection& conn, std::string_view session_id,
                                                              std::string_view item_id,
                                                              std::int64_t expected_revision);

// Steer-now: binds the row to the run, makes it steer and hands it to the run
// ahead of every row handed over earlier.
RunInputResult steer_run_input_now(db::DbConnection& conn, std::string_view session_id, std::string_view item_id,
                                   std::int64_t expected_revision, std::string_view run_id);

// A new row at the end of its band. A named run must belong to the session
// and be active (or be running in this process). `item_id` empty: one is made.
struct NewRunInput {
  std::string item_id{};
  std::string session_id{};
  std::optional<std::string> run_id{};
  std::optional<std::string> mode{};  // parse_run_input_mode
  std::string text{};
};
RunInputResult add_run_input(db::DbConnection& conn, const NewRunInput& input);

// New text and mode for a row still waiting.
RunInputResult edit_run_input(db::DbConnection& conn, std::string_view session_id, std::string_view item_id,
                              std::int64_t expected_revision, std::string_view text,
                              std::optional<std::string_view> mode);

// Moves a waiting row before or after another one (exactly one of the two)
// and renumbers the whole queue in one transaction. The new queue.
std::expected<std::vector<RunInputQueueItem>, std::string> reorder_run_input(
    db::DbConnection& conn, std::string_view session_id, std::string_view item_id, std::int64_t expected_revision,
    std::optional<std::string_view> before_id, std::optional<std::string_view> after_id);

db::DbResult<std::uint64_t> delete_run_input_item(db::DbConnection& conn, std::string_view item_id);
db::DbResult<std::uint64_t> clear_run_input_queue(db::DbConnection& conn, std::string_view session_id);

// Takes the rows of one mode due at an injection point, in queue order: for
// steer and followUp those of the run or unbound (one, or all when `all`), for
// nextTurn every row of the session. Each is deleted at its revision; a row
// that changed meanwhile is left for the next point.
db::DbResult<std::vector<RunInputQueueItem>> take_run_inputs(db::DbConnection& conn, std::string_view session_id,
                                                             std::string_view run_id, types::RunInputMode mode,
                                                             bool all);
// True when a steer row of the session waits.
db::DbResult<bool> has_waiting_steer_input(db::DbConnection& conn, std::string_view session_id);

// Rows bound to runs that are no longer active (and not running in this
// process) are deleted; nextTurn rows are kept. The rows removed.
struct OrphanedRunInput {
  std::string id;
  std::string session_id;
  std::string run_id;

  bool operator==(const OrphanedRunInput&) const = default;
};
db::DbResult<std::vector<OrphanedRunInput>> sweep_orphaned_run_inputs(db::DbConnection& conn);

// Reloads the session's queue into the snapshot map (a session with an empty
// queue leaves it). A database error's text on failure.
std::expected<void, std::string> refresh_run_input_queue_snapshot(db::DbConnection& conn, std::string_view session_id);
std::optional<std::vector<RunInputQueueItem>> run_input_queue_snapshot(std::string_view session_id);

std::string queue_order_conflict_error();

}  // namespace hadrel::agent_runtime
