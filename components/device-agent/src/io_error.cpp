#include <device_agent/io_error.hpp>

#include <hadrel_util/io_error.hpp>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace hadrel::device_agent {

std::string_view io_kind_name(IoKind kind) noexcept {
  switch (kind) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::Other: return "Other";
  }
  return "Other";
}

IoKind io_kind_from_errno(int err) noexcept {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EPIPE: return IoKind::BrokenPipe;
    case EAGAIN: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    default: return IoKind::Other;
  }
}

IoError IoError::from_errno(int err) {
  return IoError{io_kind_from_errno(err), hadrel::util::os_error_text(err)};
}

}  // namespace hadrel::device_agent
