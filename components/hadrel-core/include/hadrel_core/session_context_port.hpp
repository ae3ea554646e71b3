// What the session store asks of the context layer when a session's history
// is rewritten (revert, fork): replaying the context journal
// (`context-snapshots.jsonl`) through a message id map, and restoring the
// managed notes and checkpoint from the restore point (`context-restore.json`).
// The context layer installs its functions once at start-up; until it does,
// a session with nothing to replay or restore succeeds and any other answers
// a "not available in this build" error. Safe for concurrent use.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace hadrel::core {

inline constexpr std::string_view kContextJournalFileName = "context-snapshots.jsonl";
inline constexpr std::string_view kContextRestoreFileName = "context-restore.json";

using ContextJournalReplayFn = std::expected<void, std::string> (*)(
    const std::filesystem::path& memory_dir, std::string_view source_session_id, std::string_view target_session_id,
    const std::map<std::string, std::string>& message_id_map);
using ManagedMemoryRestoreFn = std::expected<void, std::string> (*)(const std::filesystem::path& memory_dir,
                                                                    std::string_view session_id);

struct SessionContextPort {
  ContextJournalReplayFn replay_journal = nullptr;
  ManagedMemoryRestoreFn restore_memory = nullptr;
};

// Set once; a later installation is dropped (false).
bool install_session_context_port(SessionContextPort port);

// Resets the target's context journal and replays the source's entries of the
// mapped messages (old id -> new id; the same session and an identity map for
// a revert).
std::expected<void, std::string> context_journal_replay(const std::filesystem::path& memory_dir,
                                                        std::string_view source_session_id,
                                                        std::string_view target_session_id,
                                                        const std::map<std::string, std::string>& message_id_map);

// Restores the session's managed notes and checkpoint from its restore point.
std::expected<void, std::string> restore_managed_memory(const std::filesystem::path& memory_dir,
                                                        std::string_view session_id);

}  // namespace hadrel::core
