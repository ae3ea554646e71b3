// Deleting a session with everything that belongs to it: its rows (through the
// schema's cascades), the artifact files only it referenced, its in-memory
// traces elsewhere in the core, its background jobs and memory traces (the
// session-delete hooks of core_state.hpp) and its session directory.
// Synchronous: blocks the calling thread on SQL and file work.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <hadrel_core/core_state.hpp>
#include <hadrel_util/io_error.hpp>

namespace hadrel::core {

// Removes the session; an unknown id succeeds without touching anything. A
// run of the session, a compaction of it, a failed lookup or a failed
// transaction answers an error text and leaves rows and files in place (the
// hooks may already have run). Artifact files outside the artifacts directory
// or still named by another session are never removed; problems removing
// files or the session directory are not failures.
std::expected<void, std::string> delete_session(const CoreState& state, std::string_view session_id);

// Removes `memory_dir`/sessions/<id> without following a link out of it: a
// missing directory is success; a link at `memory` or `memory/sessions`, or a
// session directory that is a link or no directory, is an error and nothing
// is removed (session_dirs.hpp).
util::IoResult<void> remove_session_directory(const std::filesystem::path& memory_dir, std::string_view session_id);

// The two process-wide session-removal slots deletion calls with the id while
// it still holds the core connection lock: the agent core's per-session file
// caches, and the shell risk policy's per-session state. Each is set once; a
// later installation is dropped (false). An empty slot is skipped.
using SessionRemovalHook = void (*)(std::string_view session_id);
enum class SessionRemovalSlot { created_files, shell_state };
bool install_session_removal_hook(SessionRemovalSlot slot, SessionRemovalHook hook);

}  // namespace hadrel::core
