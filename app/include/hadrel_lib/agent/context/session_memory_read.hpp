// The session-memory context of a request: the session's checkpoint and notes
// read on the blocking pool without holding up the runtime, and the
// "session.memory" context provider that turns them into facts. Safe for
// concurrent use.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <hadrel_agent_core/context/context_providers.hpp>
#include <hadrel_lib/tools/fs/session_memory_files.hpp>

namespace hadrel::app::agent_context {

inline constexpr std::string_view kSessionMemoryRuntimeUnavailable = "session_memory_runtime_unavailable";
inline constexpr std::string_view kSessionMemoryReadFailed = "session_memory_read_failed";

// What the provider hands over, passed to the reader unchanged.
struct SessionMemoryRequest {
  std::filesystem::path base_dir;  // the base directory of session files
  std::string session_id;
  bool checkpoint_wanted = true;
};

using SessionMemoryReader = std::function<tools_fs::SessionMemory(const SessionMemoryRequest&)>;

// Runs the reader on the blocking pool of the calling thread's runtime and
// waits for it: "session_memory_runtime_unavailable" off any runtime (nothing
// started), "session_memory_read_failed" when the read throws or is dropped.
// A cancelled wait leaves the read to finish on its own; its result is dropped.
boost::asio::awaitable<std::expected<tools_fs::SessionMemory, std::string>> read_session_memory(
    SessionMemoryRequest request, SessionMemoryReader reader = {});

// The facts of the entries: a text or boolean is known, an absent entry
// absent, an unreadable one unknown.
std::vector<agent_core::ContextFact> session_memory_facts(const tools_fs::SessionMemory& memory);

// The provider of a session's memory; its descriptor is the one the context assembly gives it.
std::shared_ptr<const agent_core::ContextProvider> session_memory_provider(SessionMemoryRequest request,
                                                                           SessionMemoryReader reader = {});

}  // namespace hadrel::app::agent_context
