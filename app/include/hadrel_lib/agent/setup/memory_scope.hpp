// The memory scope of a run ("global", or "project:" and the id of the memory
// project that owns the run's workspace) and its registration for skill
// learning in the memory engine's state table. Nothing here fails a run: every
// problem gives the scope "global" or skips the registration. The memory host
// and engine are reached through the ports below; a run without a memory port
// has the scope "global" and registers nothing.
#pragma once

#include <hadrel_db/db_error.hpp>
#include <hadrel_util/host_paths.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::db {
class DbConnection;
}

namespace hadrel::app::agent_setup {

inline constexpr std::string_view kGlobalMemoryScope = "global";
inline constexpr std::size_t kMaxMemoryRunIdChars = 200;
inline constexpr int kMemoryBusyRetries = 7;

// The memory settings the eligibility reads.
struct MemorySettingsSnapshot {
  int enabled_state = 0;  // 1: on
  bool paused = false;
  bool skill_learning = false;
  bool learning = false;
};

// A tenant's memory engine: its state database (behind its connection lock),
// its settings and its session folders.
class MemoryEngine {
 public:
  virtual ~MemoryEngine() = default;
  virtual std::mutex& connection_lock() = 0;
  virtual db::DbConnection& connection() = 0;  // REQUIRES: connection_lock() held
  virtual MemorySettingsSnapshot settings() = 0;
  virtual std::filesystem::path sessions_root() = 0;
  virtual bool session_is_incognito(const std::filesystem::path& session_dir) = 0;
};

// The memory host of a run.
class RunMemoryPort {
 public:
  virtual ~RunMemoryPort() = default;
  // The memory project that owns a work directory: its id, none, or an error text.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> resolve_project(
      std::string work_dir) = 0;
  virtual std::expected<std::shared_ptr<MemoryEngine>, std::string> tenant_engine(const util::HostPaths& paths) = 0;
};

// A valid scope text: "global", "session", or "project:" with a non-empty id.
bool valid_memory_scope(std::string_view scope);

struct MemoryRegistration {
  std::string run_id;
  std::string session_id;
  std::string scope;
  bool excluded = false;      // the run parameters' learning exclusion
  std::string level;          // the run's level text
};

// Excluded runs, and runs of a level other than empty, "L1" or "L2" (any case).
bool excluded_from_learning(bool excluded, std::string_view level);

// Writes the scope and eligibility keys unless either exists; busy errors are
// retried at most seven times with pauses of 3, 5, 7, ... ms (through `pause`).
// The error of the last attempt when the write was given up.
db::DbStatus register_run_for_learning(MemoryEngine& engine, const MemoryRegistration& registration,
                                       const std::function<void(std::chrono::milliseconds)>& pause = {});

struct MemoryScopeInput {
  std::string run_id;
  std::string session_id;
  std::string workspace_dir;  // the published workspace, else the work directory
  util::HostPaths paths;
  bool learning_excluded = false;
  std::string level;
};

// The run's scope text (await point 8), with the registration done on the way.
boost::asio::awaitable<std::string> resolve_memory_scope(std::shared_ptr<RunMemoryPort> port, MemoryScopeInput input);

}  // namespace hadrel::app::agent_setup
