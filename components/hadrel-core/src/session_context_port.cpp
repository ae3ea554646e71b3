#include <hadrel_core/session_context_port.hpp>

#include <hadrel_core/session_dirs.hpp>

#include <mutex>
#include <system_error>

namespace hadrel::core {

namespace session_context_port_detail {

struct PortSlot {
  std::mutex mutex;
  bool installed = false;    // GUARDED_BY(mutex)
  SessionContextPort port;   // GUARDED_BY(mutex)
};

PortSlot& port_slot() {
  static PortSlot slot;
  return slot;
}

SessionContextPort installed_port() {
  auto& slot = port_slot();
  std::lock_guard lock(slot.mutex);
  return slot.port;
}

// Reached without following a link below the data directory; a dangling
// link still counts as something to handle.
std::expected<bool, std::string> session_file_exists(const std::filesystem::path& memory_dir,
                                                     std::string_view session_id, std::string_view file_name) {
  auto present = session_file_present(memory_dir, session_id, file_name);
  if (!present) return std::unexpected(present.error().text());
  return *present;
}

// The context layer works inside these directories: none of them may lead out of the data directory.
std::expected<void, std::string> check_session_dirs(const std::filesystem::path& memory_dir,
                                                    std::initializer_list<std::string_view> session_ids) {
  for (const auto id : session_ids) {
    if (auto dir = open_session_dir(memory_dir, id); !dir) return std::unexpected(dir.error().text());
  }
  return {};
}

}  // namespace session_context_port_detail

bool install_session_context_port(SessionContextPort port) {
  auto& slot = session_context_port_detail::port_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.installed) return false;
  slot.installed = true;
  slot.port = port;
  return true;
}

std::expected<void, std::string> context_journal_replay(const std::filesystem::path& memory_dir,
                                                        std::string_view source_session_id,
                                                        std::string_view target_session_id,
                                                        const std::map<std::string, std::string>& message_id_map) {
  namespace d = session_context_port_detail;
  if (auto checked = d::check_session_dirs(memory_dir, {source_session_id, target_session_id}); !checked)
    return checked;
  if (const auto port = d::installed_port(); port.replay_journal)
    return port.replay_journal(memory_dir, source_session_id, target_session_id, message_id_map);
  // Without the context layer only an empty journal on both sides is handled.
  for (const auto id : {source_session_id, target_session_id}) {
    auto present = d::session_file_exists(memory_dir, id, kContextJournalFileName);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) return std::unexpected(std::string("the context journal is not available in this build"));
  }
  return {};
}

std::expected<void, std::string> restore_managed_memory(const std::filesystem::path& memory_dir,
                                                        std::string_view session_id) {
  namespace d = session_context_port_detail;
  if (auto checked = d::check_session_dirs(memory_dir, {session_id}); !checked) return checked;
  if (const auto port = d::installed_port(); port.restore_memory) return port.restore_memory(memory_dir, session_id);
  auto present = d::session_file_exists(memory_dir, session_id, kContextRestoreFileName);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return {};
  return std::unexpected(std::string("managed memory restore is not available in this build"));
}

}  // namespace hadrel::core
