// Replacing a session ledger file in one step: the new content goes to a
// temporary file in the same folder (created new, mode 0666, named by the
// prefix, the process id, a time, and a process-wide counter, ending ".tmp"),
// is flushed to stable storage and renamed over the file. On failure the
// temporary file is removed and the previous file stays. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace hadrel::agent_core {

struct SessionFileCommitError {
  enum class Stage : std::uint8_t { directory, temporary, commit };
  Stage stage = Stage::commit;
  std::string text;  // the operating system's error text
};

// `prefix` begins the temporary name (".prune-freeze-", ".compact-view-").
std::expected<void, SessionFileCommitError> commit_session_file(const std::filesystem::path& target,
                                                                std::string_view prefix, std::uint64_t time_ms,
                                                                std::string_view content);

}  // namespace hadrel::agent_core
