// What runs reach of the memory host: the process-wide memory project
// resolver (none is installed until the memory service is) and the memory
// engine's session extraction. Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::core {

// Who asks the memory engine, as the engine's tenancy needs it.
struct MemoryCallerContext {
  std::string tenant_id;
  std::string caller;
};

// The memory engine of one tenant, as far as runs use it.
class MemoryPort {
 public:
  virtual ~MemoryPort() = default;
  // Queues the extraction of a session's memories; failures are the engine's to log.
  virtual void enqueue_session_extraction(const MemoryCallerContext& caller, std::string_view session_id,
                                          std::string_view project) = 0;
};

// Whether the process-wide memory host was installed at start-up; runs then
// leave the legacy memory files alone. The memory service that installs it is
// not part of this build, so no host is installed.
bool memory_host_installed() noexcept;

// A work directory's memory project, or none.
using MemoryProjectResolver = std::function<std::optional<std::string>(std::string_view work_dir)>;

// Replaces the process-wide resolver; an empty one removes it.
void install_memory_project_resolver(MemoryProjectResolver resolver);
// None when no resolver is installed.
std::optional<std::string> resolve_memory_project(std::string_view work_dir);

}  // namespace hadrel::core
