#include <hadrel_util/io_error.hpp>
#include <hadrel_util/unique_fd.hpp>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <unistd.h>

namespace hadrel::util {

IoError IoError::from_errno(int err) {
  IoError e;
  e.os_error = err;
  switch (err) {
    case ENOENT: e.kind = IoErrorKind::NotFound; break;
    case EACCES:
    case EPERM: e.kind = IoErrorKind::PermissionDenied; break;
    case EEXIST: e.kind = IoErrorKind::AlreadyExists; break;
    default: e.kind = IoErrorKind::Other; break;
  }
  return e;
}

IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return from_errno(ec.value());
  }
  return make(IoErrorKind::Other, ec.message());
}

IoError IoError::make(IoErrorKind kind, std::string message) {
  IoError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::string os_error_text(int err) {
  char buf[256] = {};
  // GNU strerror_r may return a static string instead of filling buf; unlike
  // strerror it is safe from any thread.
  const char* description = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", description ? description : buf, err);
}

std::string IoError::text() const {
  if (os_error == 0) return message;
  return os_error_text(os_error);
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace hadrel::util
