#include <hadrel_agent_core/context/session_file_commit.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <hadrel_util/host_paths.hpp>

namespace hadrel::agent_core {

namespace session_file_commit_detail {

std::atomic<std::uint64_t>& temp_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

std::string errno_text(int error) { return util::io_error_text(std::error_code(error, std::generic_category())); }

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace session_file_commit_detail

std::expected<void, SessionFileCommitError> commit_session_file(const std::filesystem::path& target,
                                                                std::string_view prefix, std::uint64_t time_ms,
                                                                std::string_view content) {
  namespace d = session_file_commit_detail;
  using Stage = SessionFileCommitError::Stage;
  const std::filesystem::path dir = target.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(SessionFileCommitError{Stage::directory, util::io_error_text(ec)});
  const std::uint64_t count = d::temp_counter().fetch_add(1, std::memory_order_relaxed);
  const std::filesystem::path temp = dir / fmt::format("{}{}-{}-{}.tmp", prefix, ::getpid(), time_ms, count);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(SessionFileCommitError{Stage::temporary, d::errno_text(errno)});
  int error = 0;
  if (!d::write_all(fd, content) || ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(SessionFileCommitError{Stage::commit, d::errno_text(error)});
  }
  return {};
}

}  // namespace hadrel::agent_core
