#include <hadrel_util/stderr_line.hpp>

#include <cerrno>
#include <mutex>
#include <string>
#include <unistd.h>

namespace hadrel::util {

void write_stderr_line(std::string_view line) noexcept {
  static std::mutex stderr_lock;
  try {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    std::lock_guard guard(stderr_lock);
    std::size_t off = 0;
    while (off < buf.size()) {
      const ssize_t n = ::write(STDERR_FILENO, buf.data() + off, buf.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  } catch (...) {
    // Diagnostics are best effort; an allocation failure here must not end the process.
  }
}

}  // namespace hadrel::util
