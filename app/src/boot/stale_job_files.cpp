#include <hadrel_lib/boot/stale_job_files.hpp>

namespace hadrel::app {

void remove_stale_job_pid_files(const std::filesystem::path& sessions_dir) {
  namespace fs = std::filesystem;
  std::error_code error;
  for (fs::directory_iterator session(sessions_dir, error), end; !error && session != end; session.increment(error)) {
    std::error_code ignored;
    if (!session->is_directory(ignored)) continue;
    for (fs::directory_iterator job(session->path() / "jobs", ignored); !ignored && job != end; job.increment(ignored)) {
      std::error_code skip;
      if (job->path().extension() == ".pid" && job->is_regular_file(skip)) fs::remove(job->path(), skip);
    }
  }
}

}  // namespace hadrel::app
