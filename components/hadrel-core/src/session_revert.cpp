#include <hadrel_core/session_revert.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include <hadrel_core/session_context_port.hpp>
#include <hadrel_core/session_dirs.hpp>
#include <hadrel_core/session_op_guard.hpp>
#include <hadrel_core/session_tool_output_state.hpp>
#include <hadrel_repos/agent_task_tree.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_repos/session_side_records.hpp>
#include <hadrel_repos/sessions_repo.hpp>
#include <hadrel_util/host_paths.hpp>

namespace hadrel::core {

namespace session_revert_detail {

namespace fs = std::filesystem;

constexpr std::string_view kDeleteMessagesLabel = "删除消息";
constexpr std::string_view kRevertLabel = "回退";

// Derived files message deletion removes: everything built from the history.
constexpr std::array<std::string_view, 8> kMessageDeletionFiles = {
    "compact-view.json",  "compact-note.md",    "checkpoint.md",           "notes.md",
    "last-run-handoff.json", "user-context.jsonl", "user-context.jsonl.tmp", "context-snapshots.jsonl"};
// Revert keeps the checkpoint and notes (restored from the restore point) and
// the context journal (reset to the kept messages).
constexpr std::array<std::string_view, 4> kRevertFiles = {"compact-view.json", "compact-note.md",
                                                          "user-context.jsonl", "user-context.jsonl.tmp"};
constexpr std::string_view kLastRunHandoffFile = "last-run-handoff.json";

bool is_checkpoint_spill(std::string_view name) {
  return name.size() >= 11 && name.starts_with("checkpoint-") && name.ends_with(".md");
}

// A failed removal of one file: its path and the error text.
struct FileFailure {
  fs::path path;
  std::string error;
};

// A missing file is not a failure.
std::optional<FileFailure> remove_file(const util::JailDir& dir, std::string_view name) {
  if (auto removed = remove_session_dir_entry(dir, name); !removed)
    return FileFailure{fs::path(dir.path()) / std::string(name), removed.error().text()};
  return std::nullopt;
}

template <std::size_t N>
std::optional<FileFailure> remove_files(const util::JailDir& dir, const std::array<std::string_view, N>& names) {
  for (const auto name : names) {
    if (auto failure = remove_file(dir, name)) return failure;
  }
  return std::nullopt;
}

// The entry names of the directory that pass `wanted`; none when it cannot be listed.
template <class Wanted>
std::vector<std::string> list_matching(const util::JailDir& dir, Wanted wanted) {
  auto names = list_session_dir_names(dir);
  if (!names) return {};
  std::erase_if(*names, [&](const std::string& name) { return !wanted(name); });
  return std::move(*names);
}

// The session's directory, reached without following a link below the data directory.
std::expected<std::optional<util::JailDir>, FileFailure> session_dir_handle(const CoreState& state,
                                                                             std::string_view session_id) {
  auto dir = open_session_dir(state.paths.memory_dir, session_id);
  if (!dir) return std::unexpected(FileFailure{session_dir(state, session_id), dir.error().text()});
  return std::move(*dir);
}

std::string not_found_text(std::string_view message_id) { return fmt::format("消息 {} 不存在", message_id); }

// The file resets of message deletion for one session.
std::expected<void, std::string> reset_files_after_deletion(const CoreState& state, std::string_view session_id) {
  auto dir = session_dir_handle(state, session_id);
  if (dir && !*dir) return {};
  auto failure = dir ? remove_files(**dir, kMessageDeletionFiles) : std::optional<FileFailure>(dir.error());
  if (failure) {
    return std::unexpected(
        fmt::format("消息已删除，但清除派生记忆 {} 失败: {}", util::display_path(failure->path), failure->error));
  }
  for (const auto& spill : list_matching(**dir, is_checkpoint_spill)) {
    if (auto spill_failure = remove_file(**dir, spill))
      return std::unexpected(fmt::format("消息已删除，但清除检查点外溢失败: {}", spill_failure->error));
  }
  return {};
}

// The file resets of a revert.
std::expected<void, std::string> reset_files_after_revert(const CoreState& state, std::string_view session_id) {
  auto dir = session_dir_handle(state, session_id);
  if (dir && !*dir) return {};
  auto failure = dir ? remove_files(**dir, kRevertFiles) : std::optional<FileFailure>(dir.error());
  if (!failure) {
    const auto wanted = [](const std::string& name) { return name == kLastRunHandoffFile || is_checkpoint_spill(name); };
    for (const auto& name : list_matching(**dir, wanted)) {
      failure = remove_file(**dir, name);
      if (failure) break;
    }
  }
  if (failure) {
    return std::unexpected(
        fmt::format("会话消息已回退，但清除 {} 失败: {}", util::display_path(failure->path), failure->error));
  }
  return {};
}

// Message ids grouped by session, sessions in ascending id order, ids in
// request order; ids without a message are left out.
using MessagesBySession = std::map<std::string, std::vector<std::string>>;

std::expected<MessagesBySession, std::string> group_by_session(const CoreState& state,
                                                               const std::vector<std::string>& message_ids) {
  MessagesBySession grouped;
  auto lock = core_db_lock(state);
  for (const auto& id : message_ids) {
    auto message = repos::get_message(lock.connection(), id);
    if (!message) return std::unexpected(message.error().text());
    if (*message) grouped[(*message)->session_id].push_back(id);
  }
  return grouped;
}

// The database part of a revert; answers the number of removed messages.
std::expected<std::uint64_t, std::string> revert_rows(db::DbConnection& conn, std::string_view session_id,
                                                      std::string_view message_id) {
  auto target = repos::get_message(conn, message_id);
  if (!target) return std::unexpected(target.error().text());
  if (!*target || (*target)->session_id != session_id) return std::unexpected(not_found_text(message_id));
  auto messages = repos::list_session_messages(conn, session_id);
  if (!messages) return std::unexpected(messages.error().text());
  const auto at = std::ranges::find(*messages, message_id, &repos::MessageRecord::id);
  if (at == messages->end()) return std::unexpected(not_found_text(message_id));
  std::vector<std::string> later;
  for (auto it = std::next(at); it != messages->end(); ++it) later.push_back(it->id);

  if (auto deleted = repos::delete_messages_by_ids(conn, later); !deleted) return std::unexpected(deleted.error().text());
  if (auto cleared = conn.execute_with("UPDATE sessions SET kb_ingest_cursor = NULL WHERE id = ?", session_id);
      !cleared)
    return std::unexpected(cleared.error().text());
  if (auto cleared = repos::clear_dangling_session_cursors(conn, session_id); !cleared)
    return std::unexpected(cleared.error().text());
  if (auto dropped = repos::delete_agent_tasks_created_after(conn, session_id, (*target)->created_at); !dropped)
    return std::unexpected(dropped.error().text());
  if (auto goal = repos::set_session_goal(conn, session_id, std::nullopt); !goal)
    return std::unexpected(goal.error().text());
  if (auto todos = repos::put_session_todos(conn, session_id, {}); !todos)
    return std::unexpected(todos.error().text());
  return later.size();
}

}  // namespace session_revert_detail

std::expected<void, std::string> delete_session_messages(const CoreState& state,
                                                         const std::vector<std::string>& message_ids) {
  namespace d = session_revert_detail;
  auto grouped = d::group_by_session(state, message_ids);
  if (!grouped) return std::unexpected(std::move(grouped.error()));

  // Every affected session is held before anything changes.
  std::vector<ExclusiveSessionGuard> exclusive;
  std::vector<SessionOpGuard> compaction;
  for (const auto& [session_id, ids] : *grouped) {
    // The id names a directory below; one that cannot is refused up front.
    if (auto valid = repos::validate_session_id(session_id); !valid) return std::unexpected(valid.error().text());
    auto key = acquire_session_exclusive_guard(state, session_id, d::kDeleteMessagesLabel);
    if (!key) return std::unexpected(std::move(key.error()));
    exclusive.emplace_back(std::move(*key));
    auto op = acquire_session_op_guard(state.paths.memory_dir, session_id);
    if (!op) return std::unexpected(session_compacting_text(d::kDeleteMessagesLabel));
    compaction.push_back(std::move(*op));
  }

  for (const auto& [session_id, ids] : *grouped) {
    const auto tool_output = session_tool_output_lock(session_id);
    const std::lock_guard tool_output_held(*tool_output);
    bump_session_invalidation_counter(session_id);
    {
      auto lock = core_db_lock(state);
      if (auto deleted = repos::delete_messages_by_ids(lock.connection(), ids); !deleted)
        return std::unexpected(deleted.error().text());
      if (auto cleared = repos::clear_dangling_session_cursors(lock.connection(), session_id); !cleared)
        return std::unexpected(cleared.error().text());
    }
    if (auto reset = d::reset_files_after_deletion(state, session_id); !reset) return reset;
  }
  return {};
}

std::expected<std::uint64_t, std::string> revert_session(const CoreState& state, std::string_view session_id,
                                                         std::string_view message_id) {
  namespace d = session_revert_detail;
  // The id names a directory below; one that cannot is refused up front.
  if (auto valid = repos::validate_session_id(session_id); !valid) return std::unexpected(valid.error().text());
  auto key = acquire_session_exclusive_guard(state, session_id, d::kRevertLabel);
  if (!key) return std::unexpected(std::move(key.error()));
  const ExclusiveSessionGuard exclusive(std::move(*key));
  const auto compaction = acquire_session_op_guard(state.paths.memory_dir, session_id);
  if (!compaction) return std::unexpected(session_compacting_text(d::kRevertLabel));

  const auto tool_output = session_tool_output_lock(session_id);
  const std::lock_guard tool_output_held(*tool_output);
  bump_session_invalidation_counter(session_id);

  const auto removed = [&] {
    auto lock = core_db_lock(state);
    return d::revert_rows(lock.connection(), session_id, message_id);
  }();
  if (!removed) return std::unexpected(removed.error());

  if (auto reset = d::reset_files_after_revert(state, session_id); !reset)
    return std::unexpected(std::move(reset.error()));

  std::map<std::string, std::string> kept;
  {
    auto lock = core_db_lock(state);
    auto messages = repos::list_session_messages(lock.connection(), session_id);
    if (!messages) return std::unexpected(messages.error().text());
    for (const auto& message : *messages) kept.emplace(message.id, message.id);
  }
  if (auto replayed = context_journal_replay(state.paths.memory_dir, session_id, session_id, kept); !replayed)
    return std::unexpected(fmt::format("会话消息已回退，但上下文 journal 重置失败: {}", replayed.error()));
  if (auto restored = restore_managed_memory(state.paths.memory_dir, session_id); !restored)
    return std::unexpected(fmt::format("会话消息已回退，但受管记忆恢复失败: {}", restored.error()));
  return *removed;
}

}  // namespace hadrel::core
