// What a session has written down about itself, read for the session-memory
// context of its runs: the checkpoint (or its degraded fallback) prepared for
// the model, whether the checkpoint is usable, and the newest notes. Blocking
// file reads; run on the blocking pool. Pure apart from the reads; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace hadrel::app::tools_fs {

inline constexpr std::string_view kSessionNotesFileName = "notes.md";
inline constexpr std::size_t kSessionNotesChars = 2400;
inline constexpr std::string_view kNotesCutMarker = "…（较早笔记已省略）\n";

struct MemoryEntryAbsent {
  bool operator==(const MemoryEntryAbsent&) const = default;
};
struct MemoryEntryUnreadable {
  bool operator==(const MemoryEntryUnreadable&) const = default;
};
using SessionMemoryEntry = std::variant<std::string, bool, MemoryEntryAbsent, MemoryEntryUnreadable>;
// "checkpoint", "notes", "checkpoint-usable", in that order.
using SessionMemory = std::array<std::pair<std::string, SessionMemoryEntry>, 3>;

// The whole file as UTF-8: absent when missing or blank, unreadable on any
// other failure (not a regular file, no permission, invalid UTF-8), else the
// text untrimmed.
SessionMemoryEntry read_optional_text_file(const std::filesystem::path& path);

// <base>/sessions/<id>/notes.md.
std::filesystem::path session_notes_path(const std::filesystem::path& base_dir, std::string_view session_id);

// The three entries. Never fails: every problem is expressed in the entries.
SessionMemory read_session_memory_blocking(const std::filesystem::path& base_dir, std::string_view session_id,
                                           bool checkpoint_wanted);

}  // namespace hadrel::app::tools_fs
