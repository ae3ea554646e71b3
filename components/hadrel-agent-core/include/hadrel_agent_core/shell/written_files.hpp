// The files that tools wrote in each session: a process-wide map from session
// id to normalised paths, backed by the session store through three hooks
// installed once at start (until then it lives in memory only). Safe for
// concurrent use; no hook is called while a lock is held.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::agent_core {

enum class WrittenFileStatus { missing, written, foreign };

struct WrittenFilesHooks {
  std::function<void(const std::string& session_id, const std::string& run_id, const std::string& path)> record;
  std::function<std::vector<std::string>(const std::string& session_id)> load;
  std::function<bool(const std::string& session_id, const std::string& path)> check;
};

// Installs the hooks; only the first call of the process takes effect. True when installed.
bool install_written_files_hooks(WrittenFilesHooks hooks);

// The canonical text of the path (through its nearest existing ancestor), else
// the absolute form; invalid UTF-8 replaced.
std::string normalize_written_path(std::string_view path);

void register_written_file(std::string_view session_id, std::string_view run_id, std::string_view path);
bool is_written_file(std::string_view session_id, std::string_view path);
WrittenFileStatus written_file_status(std::string_view session_id, std::string_view path);
void forget_session_written_files(std::string_view session_id);

// Within the system temporary directory ($TMPDIR, else /tmp), by containment or text prefix.
bool is_in_temp_dir(std::string_view path);

}  // namespace hadrel::agent_core
