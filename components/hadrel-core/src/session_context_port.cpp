#include <hadrel_core/session_context_port.hpp>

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

// Not following links: a dangling link still counts as something to handle.
bool session_file_exists(const std::filesystem::path& memory_dir, std::string_view session_id,
                         std::string_view file_name) {
  std::error_code error;
  const auto status =
      std::filesystem::symlink_status(memory_dir / "sessions" / std::string(session_id) / file_name, error);
  return !error && status.type() != std::filesystem::file_type::not_found;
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
  if (const auto port = d::installed_port(); port.replay_journal)
    return port.replay_journal(memory_dir, source_session_id, target_session_id, message_id_map);
  // Without the context layer only an empty journal on both sides is handled.
  if (!d::session_file_exists(memory_dir, source_session_id, kContextJournalFileName) &&
      !d::session_file_exists(memory_dir, target_session_id, kContextJournalFileName)) {
    return {};
  }
  return std::unexpected(std::string("the context journal is not available in this build"));
}

std::expected<void, std::string> restore_managed_memory(const std::filesystem::path& memory_dir,
                                                        std::string_view session_id) {
  namespace d = session_context_port_detail;
  if (const auto port = d::installed_port(); port.restore_memory) return port.restore_memory(memory_dir, session_id);
  if (!d::session_file_exists(memory_dir, session_id, kContextRestoreFileName)) return {};
  return std::unexpected(std::string("managed memory restore is not available in this build"));
}

}  // namespace hadrel::core
