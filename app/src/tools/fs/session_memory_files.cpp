#include <hadrel_lib/tools/fs/session_memory_files.hpp>

#include <fstream>
#include <iterator>

#include <hadrel_agent_runtime/checkpoint/checkpoint_file.hpp>
#include <hadrel_util/char_count.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::tools_fs {
namespace session_memory_files_detail {

std::filesystem::path session_dir(const std::filesystem::path& base_dir, std::string_view session_id) {
  return base_dir / "sessions" / std::string(session_id);
}

// Only the newest notes are kept; the cut is marked so the model knows older ones exist.
SessionMemoryEntry newest_notes(SessionMemoryEntry notes) {
  auto* text = std::get_if<std::string>(&notes);
  if (!text) return notes;
  const std::size_t chars = util::char_count(*text);
  if (chars <= kSessionNotesChars) return notes;
  return std::string(kNotesCutMarker) + text->substr(util::char_offset(*text, chars - kSessionNotesChars));
}

}  // namespace session_memory_files_detail

SessionMemoryEntry read_optional_text_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    if (status.type() == std::filesystem::file_type::not_found) return MemoryEntryAbsent{};
    return MemoryEntryUnreadable{};
  }
  if (status.type() != std::filesystem::file_type::regular) return MemoryEntryUnreadable{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return MemoryEntryUnreadable{};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return MemoryEntryUnreadable{};
  if (!util::is_valid_utf8(text)) return MemoryEntryUnreadable{};
  if (util::is_blank(text)) return MemoryEntryAbsent{};
  return text;
}

std::filesystem::path session_notes_path(const std::filesystem::path& base_dir, std::string_view session_id) {
  return session_memory_files_detail::session_dir(base_dir, session_id) / kSessionNotesFileName;
}

SessionMemory read_session_memory_blocking(const std::filesystem::path& base_dir, std::string_view session_id,
                                           bool checkpoint_wanted) {
  namespace d = session_memory_files_detail;
  SessionMemoryEntry checkpoint = MemoryEntryAbsent{};
  SessionMemoryEntry usable = false;
  if (checkpoint_wanted) {
    const auto dir = d::session_dir(base_dir, session_id);
    checkpoint = read_optional_text_file(dir / agent_runtime::kCheckpointFileName);
    if (const auto* text = std::get_if<std::string>(&checkpoint)) {
      usable = agent_runtime::checkpoint_text_is_usable(*text);
    } else if (std::holds_alternative<MemoryEntryAbsent>(checkpoint)) {
      // The degraded save stands in for a missing checkpoint but never counts as usable.
      checkpoint = read_optional_text_file(dir / agent_runtime::kCheckpointFallbackFileName);
    } else {
      usable = MemoryEntryUnreadable{};
    }
    if (const auto* text = std::get_if<std::string>(&checkpoint)) {
      checkpoint = agent_runtime::checkpoint_text_for_context(*text);
    }
  }
  SessionMemoryEntry notes = d::newest_notes(read_optional_text_file(session_notes_path(base_dir, session_id)));
  return SessionMemory{{{"checkpoint", std::move(checkpoint)}, {"notes", std::move(notes)},
                        {"checkpoint-usable", std::move(usable)}}};
}

}  // namespace hadrel::app::tools_fs
