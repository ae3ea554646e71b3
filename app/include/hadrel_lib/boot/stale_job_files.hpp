// Background-job records of a previous process: their pid files are stale.
#pragma once

#include <filesystem>

namespace hadrel::app {

// Deletes every "*.pid" file in <session>/jobs for each session folder under
// `sessions_dir`. Missing folders and failed deletions are skipped silently.
void remove_stale_job_pid_files(const std::filesystem::path& sessions_dir);

}  // namespace hadrel::app
