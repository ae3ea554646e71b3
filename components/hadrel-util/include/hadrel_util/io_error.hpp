// The error value of the file-safety layer: a kind a caller can branch on, and
// either the operating system's error number or a fixed message.
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace hadrel::util {

// "<description> (os error N)": how every OS failure of the core reads.
std::string os_error_text(int err);

enum class IoErrorKind { NotFound, PermissionDenied, AlreadyExists, InvalidInput, InvalidData, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_error = 0;     // errno when the operating system reported it, else 0
  std::string message;  // the fixed message when os_error is 0

  // Kind follows from the number: ENOENT not-found, EACCES/EPERM permission-denied,
  // EEXIST already-exists, everything else other.
  static IoError from_errno(int err);
  static IoError from_error_code(const std::error_code& ec);
  static IoError make(IoErrorKind kind, std::string message);

  bool is_os_error() const { return os_error != 0; }
  // Display text: "<system description> (os error N)" or the message.
  std::string text() const;
};

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace hadrel::util
