#include <hadrel_browser/procedure_memory.hpp>

#include <mutex>

namespace hadrel::browser {

namespace procedure_memory_detail {

struct ProcedureMemoryState {
  std::mutex mutex;
  std::optional<std::filesystem::path> attached;
};

ProcedureMemoryState& state() {
  static ProcedureMemoryState instance;
  return instance;
}

}  // namespace procedure_memory_detail

std::expected<void, std::string> set_browser_procedure_memory(bool enabled, const std::filesystem::path& store_dir) {
  auto& s = procedure_memory_detail::state();
  std::lock_guard lock(s.mutex);
  const std::filesystem::path folder = store_dir / kProcedureFolder;
  std::error_code ec;
  if (enabled) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    s.attached = folder;
    return {};
  }
  s.attached.reset();
  std::filesystem::remove_all(folder, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::optional<std::filesystem::path> browser_procedure_store() {
  auto& s = procedure_memory_detail::state();
  std::lock_guard lock(s.mutex);
  return s.attached;
}

}  // namespace hadrel::browser
