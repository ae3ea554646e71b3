#include <hadrel_core/memory/memory_host_port.hpp>

#include <mutex>

namespace hadrel::core {
namespace memory_host_port_detail {

std::mutex& resolver_mutex() {
  static std::mutex mutex;
  return mutex;
}

MemoryProjectResolver& installed_resolver() {
  static MemoryProjectResolver resolver;
  return resolver;
}

}  // namespace memory_host_port_detail

bool memory_host_installed() noexcept { return false; }

void install_memory_project_resolver(MemoryProjectResolver resolver) {
  std::lock_guard guard(memory_host_port_detail::resolver_mutex());
  memory_host_port_detail::installed_resolver() = std::move(resolver);
}

std::optional<std::string> resolve_memory_project(std::string_view work_dir) {
  MemoryProjectResolver resolver;
  {
    std::lock_guard guard(memory_host_port_detail::resolver_mutex());
    resolver = memory_host_port_detail::installed_resolver();
  }
  if (!resolver) return std::nullopt;
  return resolver(work_dir);
}

}  // namespace hadrel::core
