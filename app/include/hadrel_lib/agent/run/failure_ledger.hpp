// The process-wide failure ledger: one set of failure keys per session, so a
// call that fails the same way again (in this run or a later run of the
// session) is told so. Keys are texts built by the functions below, one kind
// each. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace hadrel::app::agent_run {

enum class FailureKind : std::uint8_t { command, path_not_found, runtime_resource, structured };

class FailureLedger {
 public:
  // The ledger of this process.
  static FailureLedger& shared();

  // True when the session's set already held the key.
  bool add(std::string_view session_id, const std::string& key);
  // A session whose set becomes empty is dropped.
  void remove(std::string_view session_id, const std::string& key);
  bool contains(std::string_view session_id, const std::string& key) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::string>, std::less<>> sessions_;
};

// The command with its runs of blanks made one space and its ends trimmed.
std::string normalize_failed_command(std::string_view command);

std::string command_failure_key(std::string_view command, std::string_view work_dir);
std::string path_not_found_key(std::string_view path, std::string_view work_dir);
std::string runtime_resource_key(std::string_view tool_name, std::string_view code, std::string_view retry_condition,
                                 std::string_view runtime_key);
// The call's signature: tool name, arguments (compact JSON when they parse) and work directory.
std::string structured_failure_key(std::string_view tool_name, std::string_view argument_text,
                                   std::string_view work_dir);

// The reminder of a kind; the command reminder names the exit code ("?" when
// negative, "非0" when there is none).
std::string failure_reminder(FailureKind kind, std::optional<std::int32_t> exit_code = std::nullopt);

}  // namespace hadrel::app::agent_run
