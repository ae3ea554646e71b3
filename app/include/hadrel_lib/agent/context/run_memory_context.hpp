// What a run knows of its user from long-term memory before its first turn:
// the legacy USER.md profile, the MEMORY.md excerpt and the memory injection
// of the run's memory port. Nothing here fails a run; every problem gives no
// text. The port calls are each bounded by a time-out.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace hadrel::app::agent_context {

inline constexpr std::size_t kUserContextMaxBytes = 32768;
inline constexpr std::string_view kUserContextTruncatedMarker = "\n[USER.md truncated]";
inline constexpr std::size_t kMemoryExcerptMaxChars = 4000;
inline constexpr std::size_t kMemoryExcerptHeadChars = 2400;
inline constexpr std::size_t kMemoryExcerptTailChars = 1520;
inline constexpr std::chrono::milliseconds kMemoryPortTimeout{500};

// What the memory engine needs to build a run's rules and memory injection.
struct MemoryInjectionRequest {
  std::string session_id;
  std::string run_id;
  std::string goal;
  std::string memory_scope;
};

// The memory engine as far as the run's memory context reads it. Until the
// engine is built no run has one, and the legacy files or nothing are used.
class MemoryContextPort {
 public:
  virtual ~MemoryContextPort() = default;
  // Whether memory may be read for the session; an error text otherwise.
  virtual boost::asio::awaitable<std::expected<bool, std::string>> may_read_memory(std::string session_id) = 0;
  // The rules and memory injection of a run; an error text otherwise.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> memory_injection(
      MemoryInjectionRequest request) = 0;
};

// Where the legacy files are and whether the process-wide memory host (which
// makes them obsolete) is installed.
struct LegacyMemory {
  std::filesystem::path dir;
  bool memory_host_installed = false;
};

// USER.md, read through a bounded buffer: at most 32,768 bytes, else cut on a
// character boundary and marked; invalid UTF-8 gives none.
boost::asio::awaitable<std::optional<std::string>> load_legacy_user_context(
    LegacyMemory legacy, std::string session_id, std::string run_id, std::shared_ptr<MemoryContextPort> port,
    std::chrono::milliseconds timeout = kMemoryPortTimeout);

// The trimmed MEMORY.md text, or its head, a note with its length and its tail.
std::string memory_md_excerpt(std::string_view text);

// The port's injection when it is wrapped in a memory-context element; without
// a port the fallback, unless the memory host is installed.
boost::asio::awaitable<std::optional<std::string>> load_memory_injection(
    std::shared_ptr<MemoryContextPort> port, MemoryInjectionRequest request, std::optional<std::string> fallback,
    bool memory_host_installed, std::chrono::milliseconds timeout = kMemoryPortTimeout);

// What loop setup gathers for the run's requests: the user context (the
// "user" instructions) and the memory context (the "memory" instructions).
struct RunMemoryTexts {
  std::optional<std::string> user_context;
  std::optional<std::string> memory_context;
};

struct RunMemoryInput {
  LegacyMemory legacy;
  bool memory_files_disabled = false;  // MEMORY.md is then not read
  MemoryInjectionRequest request;
  std::shared_ptr<MemoryContextPort> port;  // none: the run has no memory port
  std::chrono::milliseconds timeout = kMemoryPortTimeout;
};

// USER.md first, then the memory injection with the MEMORY.md excerpt as its
// fallback; MEMORY.md is read only without an installed memory host.
boost::asio::awaitable<RunMemoryTexts> gather_run_memory_context(RunMemoryInput input);

}  // namespace hadrel::app::agent_context
